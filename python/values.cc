// Conversions between Python values and the value records of scene.h.
#include "python/values.hh"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "libscene/scene.hpp"

namespace libscene::python {

namespace {

// Reads __name__ from the type object, so error messages show the bare class name without its
// module, such as "ndarray".
std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The fixed-point fields of a record, from the items of a sequence, each checked against its
// field.
template <class Field, size_t N>
void fields_of(const std::vector<py::object> &items, uint32_t frac_bits, const char *what,
               const char *const (&names)[N], Field *(&fields)[N]) {
  // The loop reads N items without testing the vector's size. The callers below get theirs from
  // items_of with a count equal to N, and N is deduced from both names and fields, so lists of
  // different lengths do not compile.
  for (size_t i = 0; i < N; ++i) {
    const std::string name = std::string(what) + " " + names[i];
    const double real = real_of(items[i], name.c_str());
    // The width of the field type picks the conversion at compile time: the int16_t fields of
    // boxes, points and colors take fixed16, the int32_t fields of velocities fixed32.
    if constexpr (sizeof(Field) == 2) {
      *fields[i] = fixed16(real, frac_bits, name.c_str());
    } else {
      *fields[i] = fixed32(real, frac_bits, name.c_str());
    }
  }
}

// A Python int of an integer (int, numpy integers); TypeError for anything else, bool included.
py::object index_of(py::handle value, const char *what) {
  // An exact int needs no conversion, only a new reference. bool is a subclass of int, so it fails
  // this exact test and is rejected by the next one.
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(value));
  }
  // PyNumber_Index returns a new reference, hence steal; borrowing would leak it. Null means
  // __index__ raised, and that Python exception is passed on unchanged.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  return index;
}

}  // namespace

double real_of(py::handle value, const char *what) {
  PyObject *object = value.ptr();
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  // Both slots must be tested, because str has a number table for its % operator but neither slot.
  // Unlike index_of, this accepts bool, so True gives 1.0. NaN and infinity also get through, so
  // range checks are left to the callers.
  const PyNumberMethods *number = Py_TYPE(object)->tp_as_number;
  // Anything with __float__ or __index__ (int, numpy scalars); no text.
  if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
    throw py::type_error(std::string(what) + " must be a number, not " + type_name(value));
  }
  const double real = PyFloat_AsDouble(object);
  // -1.0 is also a valid result, so only a pending exception marks a failure, for example an int
  // too large for a double.
  if (real == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return real;
}

int64_t integer_of(py::handle value, int64_t lowest, int64_t highest, const char *what) {
  const py::object index = index_of(value, what);
  int overflow = 0;
  // An int outside long long gives -1 and sets overflow without raising. For 2**63, number is -1
  // and overflow is 1; without the overflow test below, a range that includes -1 would accept it.
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  if (overflow != 0 || number < lowest || number > highest) {
    throw py::value_error(std::string(what) + " " + py::repr(index).cast<std::string>() +
                          " is not in " + std::to_string(lowest) + " to " +
                          std::to_string(highest));
  }
  return number;
}

uint64_t uint64_of(py::handle value, const char *what) {
  const py::object index = index_of(value, what);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.ptr());
  // The largest uint64_t equals the error marker, so the pending exception decides. The value is
  // already an int here, so a failure means it is negative or too large. The exception is cleared
  // before py::repr, which must not run with one pending.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " " + py::repr(index).cast<std::string>() +
                          " is not in 0 to 18446744073709551615");
  }
  return number;
}

// A count of 0 means any length, so this cannot be used to demand an empty sequence. The result
// holds its own references to the items.
std::vector<py::object> items_of(py::handle value, size_t count, const char *what) {
  // str and bytes follow the sequence protocol too; without this test "ab" would pass as a pair of
  // values.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PySequence_Check(value.ptr()) == 0) {
    throw py::type_error(std::string(what) + " must be a sequence, not " + type_name(value));
  }
  const py::sequence sequence = py::reinterpret_borrow<py::sequence>(value);
  const size_t size = sequence.size();
  if (count != 0 && size != count) {
    throw py::value_error(std::string(what) + " takes " + std::to_string(count) + " values, not " +
                          std::to_string(size));
  }
  std::vector<py::object> items;
  items.reserve(size);
  for (size_t i = 0; i < size; ++i) items.push_back(sequence[i]);
  return items;
}

SceneBox box_of(py::handle value, uint32_t frac_bits) {
  static constexpr const char *kNames[] = {"x", "y", "width", "height"};
  SceneBox box{};
  // These pointers pair with kNames by position, so both lists must keep the same order.
  int16_t *fields[] = {&box.x, &box.y, &box.width, &box.height};
  fields_of(items_of(value, 4, "box"), frac_bits, "box", kNames, fields);
  return box;
}

SceneVelocity velocity_of(py::handle value, uint32_t frac_bits) {
  static constexpr const char *kNames[] = {"x", "y"};
  SceneVelocity velocity{};
  int32_t *fields[] = {&velocity.x, &velocity.y};
  fields_of(items_of(value, 2, "velocity"), frac_bits, "velocity", kNames, fields);
  return velocity;
}

std::vector<ScenePoint> points_of(py::handle value, uint32_t frac_bits) {
  static constexpr const char *kNames[] = {"x", "y"};
  std::vector<ScenePoint> points;
  // The loop keeps the temporary vector from items_of alive until it ends. An empty sequence
  // yields no points and no error.
  for (const py::object &item : items_of(value, 0, "polygon")) {
    ScenePoint point{};
    int16_t *fields[] = {&point.x, &point.y};
    fields_of(items_of(item, 2, "point"), frac_bits, "point", kNames, fields);
    points.push_back(point);
  }
  return points;
}

std::vector<SceneColor> colors_of(py::handle value, uint32_t frac_bits) {
  static constexpr const char *kNames[] = {"y",      "cb",     "cr",      "y_dev",
                                           "cb_dev", "cr_dev", "coverage"};
  std::vector<SceneColor> colors;
  for (const py::object &item : items_of(value, 0, "colors")) {
    SceneColor color{};
    // All seven fields, coverage included, are converted with the same frac_bits.
    int16_t *fields[] = {&color.y,      &color.cb,     &color.cr,      &color.y_dev,
                         &color.cb_dev, &color.cr_dev, &color.coverage};
    fields_of(items_of(item, 7, "color"), frac_bits, "color", kNames, fields);
    colors.push_back(color);
  }
  return colors;
}

std::vector<int32_t> ids_of(py::handle value, const char *what) {
  std::vector<int32_t> ids;
  // Order and duplicates are kept; the first bad item throws and the partial list is dropped.
  for (const py::object &item : items_of(value, 0, what)) ids.push_back(int32_of(item, what));
  return ids;
}

SceneClass class_of(py::handle type, py::handle likelihood) {
  if (!PyUnicode_Check(type.ptr())) {
    throw py::type_error("class type must be a str, not " + type_name(type));
  }
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(type.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    throw py::value_error("class type " + py::repr(type).cast<std::string>() +
                          " is not well-formed text");
  }
  const std::string_view text(utf8, static_cast<size_t>(size));
  if (!libscene::is_class_type(text)) {
    throw py::value_error("class type " + py::repr(type).cast<std::string>() + " is not 1 to " +
                          std::to_string(SCENE_CLASS_TYPE_MAX) +
                          " bytes of UTF-8 without control characters");
  }
  const double real = real_of(likelihood, "class likelihood");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused.
  if (!(real >= 0 && real <= 1)) {
    throw py::value_error("class likelihood " + py::repr(py::float_(real)).cast<std::string>() +
                          " is not in 0 to 1");
  }
  // The result is dereferenced untested, so this relies on the checks above. Narrowing to float
  // cannot leave the range, as 0 and 1 are both exact floats.
  return *libscene::make_class(text, static_cast<float>(real));
}

std::vector<SceneClass> classes_of(py::handle value) {
  const std::vector<py::object> items = items_of(value, 0, "classes");
  // Checked before any item is converted, so an overlong sequence fails early.
  if (items.size() > SCENE_MAX_CLASSES) {
    throw py::value_error("an object holds at most " + std::to_string(SCENE_MAX_CLASSES) +
                          " classes, not " + std::to_string(items.size()));
  }
  std::vector<SceneClass> classes;
  for (const py::object &item : items) {
    const std::vector<py::object> pair = items_of(item, 2, "class");
    classes.push_back(class_of(pair[0], pair[1]));
  }
  return classes;
}

double likelihood_value(float likelihood) {
  // The shortest text of the float, read as a double; std::to_chars knows no locale.
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, likelihood);
  // Plain widening turns 0.9f into 0.8999999761581421, while its shortest text "0.9" reads back as
  // 0.9. The widened value is the starting point and stays if parsing fails.
  double value = likelihood;
  std::from_chars(text, written.ptr, value);
  return value;
}

py::object class_value(const SceneClass &candidate) {
  // The length is bounded by the array, so a type that fills it without a terminator is not read
  // past its end.
  const size_t length = strnlen(candidate.type, sizeof candidate.type);
  return tuple_type("Class")(py::str(candidate.type, length),
                             likelihood_value(candidate.likelihood));
}

py::list classes_value(const SceneClass *classes, int32_t count) {
  py::list list;
  // With a count of 0 the pointer is never read and the list is empty.
  for (int32_t i = 0; i < count; ++i) list.append(class_value(classes[i]));
  return list;
}

// frac_bits must match the one used to make the raw values, or the numbers come out at the wrong
// scale.
py::object box_value(const SceneBox &box, uint32_t frac_bits) {
  return tuple_type("Box")(to_real(box.x, frac_bits), to_real(box.y, frac_bits),
                           to_real(box.width, frac_bits), to_real(box.height, frac_bits));
}

py::object velocity_value(const SceneVelocity &velocity, uint32_t frac_bits) {
  return tuple_type("Velocity")(to_real(velocity.x, frac_bits), to_real(velocity.y, frac_bits));
}

py::list points_value(const ScenePoint *points, int32_t count, uint32_t frac_bits) {
  // Looked up once and reused for each point in the loop.
  const py::object point = tuple_type("Point");
  py::list list;
  for (int32_t i = 0; i < count; ++i) {
    list.append(point(to_real(points[i].x, frac_bits), to_real(points[i].y, frac_bits)));
  }
  return list;
}

py::list colors_value(const SceneColor *colors, int32_t count, uint32_t frac_bits) {
  const py::object color = tuple_type("Color");
  py::list list;
  for (int32_t i = 0; i < count; ++i) {
    const SceneColor &c = colors[i];
    // Arguments are positional, in the same order that colors_of reads them.
    list.append(color(to_real(c.y, frac_bits), to_real(c.cb, frac_bits), to_real(c.cr, frac_bits),
                      to_real(c.y_dev, frac_bits), to_real(c.cb_dev, frac_bits),
                      to_real(c.cr_dev, frac_bits), to_real(c.coverage, frac_bits)));
  }
  return list;
}

}  // namespace libscene::python
