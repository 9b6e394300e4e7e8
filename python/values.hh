// Python values to C values and back: numbers, the value records of scene.h and their named
// tuples. Every conversion from Python checks first and raises, so a caller can convert all it
// was given before it changes a scene.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "libscene/scene.h"
#include "python/module.hh"

namespace libscene::python {

// A real number: int, float or anything with __float__ (numpy scalars); TypeError otherwise.
double real_of(py::handle value, const char *what);
// An integer in the range of the type; TypeError for a non-integer, ValueError when it does not
// fit.
int64_t integer_of(py::handle value, int64_t lowest, int64_t highest, const char *what);
// An unsigned 64-bit integer (the time); TypeError or ValueError as above.
uint64_t uint64_of(py::handle value, const char *what);
inline int32_t int32_of(py::handle value, const char *what) {
  return static_cast<int32_t>(integer_of(value, INT32_MIN, INT32_MAX, what));
}
// The items of a sequence (not a text); TypeError otherwise, ValueError when count is not 0 and
// the sequence has another length.
std::vector<py::object> items_of(py::handle value, size_t count, const char *what);

SceneBox box_of(py::handle value, uint32_t frac_bits);
SceneVelocity velocity_of(py::handle value, uint32_t frac_bits);
std::vector<ScenePoint> points_of(py::handle value, uint32_t frac_bits);
std::vector<SceneColor> colors_of(py::handle value, uint32_t frac_bits);
std::vector<int32_t> ids_of(py::handle value, const char *what);
// A class candidate from its type and likelihood; ValueError naming what is wrong with it.
SceneClass class_of(py::handle type, py::handle likelihood);
// Candidates from a sequence of (type, likelihood) pairs, best first.
std::vector<SceneClass> classes_of(py::handle value);

py::object box_value(const SceneBox &box, uint32_t frac_bits);
py::object velocity_value(const SceneVelocity &velocity, uint32_t frac_bits);
py::list points_value(const ScenePoint *points, int32_t count, uint32_t frac_bits);
py::list colors_value(const SceneColor *colors, int32_t count, uint32_t frac_bits);
// A likelihood as the shortest decimal that reads back as the same float (0.92, not
// 0.9200000166893005).
double likelihood_value(float likelihood);
py::object class_value(const SceneClass &candidate);
py::list classes_value(const SceneClass *classes, int32_t count);

// Whether a record holds property id.
template <class Record>
bool has(const Record *record, ScenePropId id) noexcept {
  return (record->valid >> id & 1u) != 0;
}

// Sets an array property, so that an empty sequence leaves it present with no elements (the C
// setter, given no elements, keeps the property only when it was present before).
template <class T, class Record, class Setter>
void set_array(Record *record, ScenePropId id, const std::vector<T> &values, Setter setter) {
  if (values.empty()) {
    const T none{};
    if (!has(record, id)) setter(record, id, &none, 1);
    setter(record, id, &none, 0);
    return;
  }
  if (setter(record, id, values.data(), static_cast<int32_t>(values.size())) != 0) {
    throw py::value_error("too many elements");
  }
}

}  // namespace libscene::python
