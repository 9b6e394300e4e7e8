// The module's entry point, its exception and value types, and the fixed-point conversions that
// every file uses.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "libscene/scene.hpp"
#include "python/module.hh"

namespace libscene::python {

namespace {

// The value types and the exception, written in Python: named tuples compare, print and unpack
// as users expect, and the exception keeps its three fields in args, so it pickles.
constexpr const char *kTypes = R"(
import collections as _c

def _tuple(name, fields, doc):
    t = _c.namedtuple(name, fields, module="libscene")
    t.__doc__ = doc
    return t

Box = _tuple("Box", "x y width height",
             "A bounding box in the scene's units: x and y of one corner, width and height.")
Point = _tuple("Point", "x y", "A polygon point in the scene's units.")
Velocity = _tuple("Velocity", "x y", "A velocity in the scene's units per unit of time.")
Color = _tuple("Color", "y cb cr y_dev cb_dev cr_dev coverage",
               "A YCbCr colour entry with its deviations and coverage, in the scene's units.")
Class = _tuple("Class", "type likelihood",
               "A candidate for what an object is: a type such as 'Human' (1 to 63 bytes of "
               "UTF-8, no control characters) and its likelihood, 0 to 1.")
Finding = _tuple("Finding", "severity code line column offset object_id message",
                 "What check_xml found: severity 'error' or 'warning', the stable code, line and "
                 "column (from 1, the column in bytes), the byte offset, the id of the object it "
                 "is in (None outside one) and a one-line message.")
RingStatus = _tuple("RingStatus",
                    "slot_count slot_bytes frames last_frame_age producer_pid producer_running",
                    "A ring's geometry, frames published over its life, seconds since the last "
                    "frame (None before any), and its producer.")
HistoryObject = _tuple("HistoryObject", "id box best_class",
                       "A matching object of a recorded frame: its id, its Box (None without "
                       "one) and its best Class (None without classes).")
HistoryMatch = _tuple("HistoryMatch", "frame source time scene objects",
                      "A frame that a History query found: its number in the database, its "
                      "source, its time, its Scene and its matching HistoryObjects.")

class ParseError(ValueError):
    """A document that is not a scene: where (line and column from 1, the column in bytes) and
    why. A subclass of ValueError."""

    def __init__(self, line, column, reason):
        super().__init__(line, column, reason)
        self.line = line
        self.column = column
        self.reason = reason

    def __str__(self):
        return f"{self.line}:{self.column}: {self.reason}"

ParseError.__module__ = "libscene"
del _c, _tuple
)";

// Set at import and kept for the life of the process (never released: the interpreter may be
// gone when static destructors run).
py::module_ *module_handle = nullptr;

template <class T>
T fixed(double real, uint32_t frac_bits, const char *what) {
  const std::optional<T> value = libscene::to_fixed<T>(real, frac_bits);
  if (!value) {
    const FixedRange<T> range = fixed_range<T>(frac_bits);
    throw py::value_error(std::string(what) + " " + py::repr(py::float_(real)).cast<std::string>() +
                          " does not fit a " + std::to_string(sizeof(T) * 8) +
                          "-bit field at frac_bits " + std::to_string(frac_bits) + " (" +
                          py::repr(py::float_(range.lowest)).cast<std::string>() + " to " +
                          py::repr(py::float_(range.highest)).cast<std::string>() + ")");
  }
  return *value;
}

}  // namespace

double to_real(int64_t value, uint32_t frac_bits) { return libscene::to_real(value, frac_bits); }

int16_t fixed16(double real, uint32_t frac_bits, const char *what) {
  return fixed<int16_t>(real, frac_bits, what);
}

int32_t fixed32(double real, uint32_t frac_bits, const char *what) {
  return fixed<int32_t>(real, frac_bits, what);
}

py::object tuple_type(const char *name) { return module_handle->attr(name); }

void raise_parse_error(uint32_t line, uint32_t column, const std::string &reason) {
  const py::object error = module_handle->attr("ParseError")(line, column, reason);
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

void add_types(py::module_ &m) {
  module_handle = new py::module_(m);  // NOLINT(cppcoreguidelines-owning-memory): see above
  py::exec(kTypes, m.attr("__dict__"));
}

}  // namespace libscene::python

PYBIND11_MODULE(libscene, m) {
  namespace lp = libscene::python;
  // Every docstring begins with the function's signature in Python's terms (the stubs have the
  // types), not in those of the C++ arguments that check and convert the values.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() =
      "Scenes of video analytics: one analysed frame (time, pan, tilt, zoom, tracked objects and "
      "tracking events) read from and written to scene XML, scene areas, the ONVIF metadata form "
      "and shared-memory frame rings, with numpy arrays for bulk work.\n\n"
      "Values are in real units; the scene's frac_bits fix the step (1 / 2**frac_bits) and the "
      "range of each field, and a value that does not fit raises ValueError. Bad documents raise "
      "ParseError (a ValueError) with line, column and reason.";
  m.attr("__version__") = scene_version();
  lp::add_types(m);
  lp::add_scene(m);
  lp::add_arrays(m);
  lp::add_forms(m);
  lp::add_ring(m);
  lp::add_history(m);
}
