// numpy arrays of a scene's objects in one call each, and a scene made from such arrays in one
// call: a detector's output becomes a scene without a Python loop.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "libscene/scene.hpp"
#include "python/module.hh"
#include "python/values.hh"

namespace libscene::python {

namespace {

using Reals = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Integers = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// The objects of a scene, in order, with one row of columns values each.
template <class T, class Fill>
py::array_t<T> rows(const ::Scene *scene, py::ssize_t columns, Fill fill) {
  const py::ssize_t count = scene->object_count;
  py::array_t<T> out = columns == 0 ? py::array_t<T>(count) : py::array_t<T>({count, columns});
  T *row = out.mutable_data();
  const py::ssize_t step = std::max<py::ssize_t>(columns, 1);
  // The count is the scene's own; the walk stops at the list's end all the same.
  py::ssize_t filled = 0;
  for (const SceneObject *o = first_in_order<SceneObject>(scene); o != nullptr && filled < count;
       o = next_in_order(o), ++filled, row += step) {
    fill(o, row);
  }
  return out;
}

py::array_t<int32_t> ids(const py::object &self) {
  return rows<int32_t>(scene_of(self), 0, [](const SceneObject *o, int32_t *row) { *row = o->id; });
}

// N fixed-point values of a property of each object as real numbers; NaN where it is absent.
template <size_t N, class Values>
py::array_t<double> real_rows(const py::object &self, ScenePropId id, Values values) {
  const ::Scene *scene = scene_of(self);
  // One step of the scene's fixed point; a product with it is exact, as ldexp would be.
  const double step = to_real(1, scene->frac_bits);
  return rows<double>(scene, N, [&](const SceneObject *o, double *row) {
    if (!has(o, id)) {
      std::fill(row, row + N, kNone);
      return;
    }
    const std::array<int32_t, N> fixed = values(*o);
    for (size_t i = 0; i < N; ++i) row[i] = fixed[i] * step;
  });
}

py::array_t<double> boxes(const py::object &self) {
  return real_rows<4>(self, SCENE_PROP_BOX, [](const SceneObject &o) {
    return std::array<int32_t, 4>{o.box.x, o.box.y, o.box.width, o.box.height};
  });
}

py::array_t<double> velocities(const py::object &self) {
  return real_rows<2>(self, SCENE_PROP_VELOCITY, [](const SceneObject &o) {
    return std::array<int32_t, 2>{o.velocity.x, o.velocity.y};
  });
}

// An array of count rows of columns values (columns 0: a vector), as doubles.
Reals reals_of(py::handle value, py::ssize_t count, py::ssize_t columns, const char *what) {
  Reals array(py::reinterpret_borrow<py::object>(value));
  const bool fits = columns == 0
                        ? array.ndim() == 1 && array.shape(0) == count
                        : array.ndim() == 2 && array.shape(0) == count && array.shape(1) == columns;
  if (!fits) {
    throw py::value_error(std::string(what) + " must have the shape (" + std::to_string(count) +
                          (columns == 0 ? "," : ", " + std::to_string(columns)) + "), not " +
                          py::str(array.attr("shape")).cast<std::string>());
  }
  return array;
}

// The dtype of Scene.classes(): the best candidate's type, as many characters as a type has bytes
// at most, and its likelihood.
py::dtype class_dtype() {
  return py::dtype::from_args(py::eval("[('type', 'U" + std::to_string(SCENE_CLASS_TYPE_MAX) +
                                       "'), ('likelihood', '<f4')]"));
}

// Code points of a candidate's type, which the library holds as well-formed UTF-8.
void decode_type(const char *utf8, size_t size, uint32_t *out, size_t room) {
  size_t n = 0;
  for (size_t i = 0; i < size && n < room; ++n) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    uint32_t code = length == 1 ? lead : lead & (0x7fu >> length);
    for (size_t k = 1; k < length && i + k < size; ++k) {
      code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3fu);
    }
    out[n] = code;
    i += length;
  }
}

py::array classes(const py::object &self) {
  const ::Scene *scene = scene_of(self);
  struct Row {
    uint32_t type[SCENE_CLASS_TYPE_MAX];
    float likelihood;
  };
  static_assert(sizeof(Row) == SCENE_CLASS_TYPE_MAX * 4 + 4);
  py::array out(class_dtype(), std::vector<py::ssize_t>{scene->object_count});
  if (out.itemsize() != sizeof(Row)) throw std::runtime_error("unexpected class dtype");
  auto *row = static_cast<Row *>(out.mutable_data());
  int32_t filled = 0;
  for (const SceneObject *o = first_in_order<SceneObject>(scene);
       o != nullptr && filled < scene->object_count; o = next_in_order(o), ++filled, ++row) {
    *row = Row{};
    if (!has(o, SCENE_PROP_CLASSES) || o->class_count == 0) {
      row->likelihood = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    const SceneClass &best = o->classes[0];
    decode_type(best.type, strnlen(best.type, sizeof best.type), row->type, SCENE_CLASS_TYPE_MAX);
    row->likelihood = best.likelihood;
  }
  return out;
}

// One candidate per object from (types, likelihoods) or an array with fields type and
// likelihood; an empty type gives the object no class.
std::vector<std::optional<SceneClass>> class_column(py::handle value, size_t count) {
  py::object types, likelihoods;
  if (py::isinstance<py::array>(value) &&
      !py::reinterpret_borrow<py::array>(value).dtype().attr("names").is_none()) {
    types = value["type"];
    likelihoods = value["likelihood"];
  } else {
    const std::vector<py::object> pair = items_of(value, 2, "classes");
    types = pair[0];
    likelihoods = pair[1];
  }
  const std::vector<py::object> names = items_of(types, 0, "class types");
  if (names.size() != count) {
    throw py::value_error("class types must have the shape (" + std::to_string(count) +
                          ",), not (" + std::to_string(names.size()) + ",)");
  }
  const Reals scores =
      reals_of(likelihoods, static_cast<py::ssize_t>(count), 0, "class likelihoods");
  std::vector<std::optional<SceneClass>> out(count);
  for (size_t i = 0; i < count; ++i) {
    // numpy's own strings are str to Python as well.
    const py::str name = py::str(names[i]);
    if (PyUnicode_GetLength(name.ptr()) == 0) continue;
    try {
      out[i] = class_of(name, py::float_(scores.data()[i]));
    } catch (py::value_error &e) {
      throw py::value_error("classes[" + std::to_string(i) + "]: " + e.what());
    }
  }
  return out;
}

// The fixed-point value of entry i of a conversion, or ValueError naming the entry.
template <class T>
T fixed_entry(double real, uint32_t frac_bits, const char *what, py::ssize_t row, int column) {
  if (const auto value = libscene::to_fixed<T>(real, frac_bits)) return *value;
  const std::string name =
      std::string(what) + "[" + std::to_string(row) + ", " + std::to_string(column) + "]";
  if constexpr (sizeof(T) == 2) return fixed16(real, frac_bits, name.c_str());
  return fixed32(real, frac_bits, name.c_str());
}

std::vector<int32_t> id_column(py::handle value) {
  const py::array given = py::module_::import("numpy").attr("asarray")(value);
  const char kind = given.dtype().kind();
  if (given.ndim() != 1 || (kind != 'i' && kind != 'u')) {
    throw py::type_error("ids must be a one-dimensional array of integers");
  }
  const Integers array(given);
  std::vector<int32_t> out(static_cast<size_t>(array.shape(0)));
  const int64_t *data = array.data();
  for (size_t i = 0; i < out.size(); ++i) {
    if (data[i] < 0 || data[i] > INT32_MAX) {
      throw py::value_error("ids[" + std::to_string(i) + "] " + std::to_string(data[i]) +
                            " is not in 0 to 2147483647");
    }
    out[i] = static_cast<int32_t>(data[i]);
  }
  std::vector<int32_t> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  const auto repeat = std::adjacent_find(sorted.begin(), sorted.end());
  if (repeat != sorted.end())
    throw py::value_error("ids hold " + std::to_string(*repeat) + " twice");
  return out;
}

// Rows of N real numbers as records of N fixed-point fields of type Field.
template <class Record, class Field, size_t N>
std::vector<Record> fixed_column(py::handle value, py::ssize_t count, uint32_t f,
                                 const char *what) {
  static_assert(sizeof(Record) == N * sizeof(Field));
  const Reals array = reals_of(value, count, N, what);
  const double *data = array.data();
  std::vector<Record> out(static_cast<size_t>(count));
  for (py::ssize_t i = 0; i < count; ++i) {
    std::array<Field, N> fields{};
    for (size_t j = 0; j < N; ++j) {
      fields[j] = fixed_entry<Field>(*data++, f, what, i, static_cast<int>(j));
    }
    std::memcpy(&out[static_cast<size_t>(i)], fields.data(), sizeof(Record));
  }
  return out;
}

py::object from_arrays(py::handle ids_value, py::handle boxes_value, py::handle velocities_value,
                       py::handle classes_value, py::handle frac_bits, py::handle time,
                       py::handle pan, py::handle tilt, py::handle zoom) {
  // The scene is made first, then every column is checked, then the objects are added: a
  // refusal drops the scene before anybody saw it.
  py::object scene = py::module_::import("libscene")
                         .attr("Scene")(frac_bits, py::arg("time") = time, py::arg("pan") = pan,
                                        py::arg("tilt") = tilt, py::arg("zoom") = zoom);
  ::Scene *c_scene = const_cast<::Scene *>(scene_of(scene));
  const uint32_t f = c_scene->frac_bits;
  const std::vector<int32_t> ids = id_column(ids_value);
  const auto count = static_cast<py::ssize_t>(ids.size());
  std::vector<SceneBox> boxes;
  if (!boxes_value.is_none()) {
    boxes = fixed_column<SceneBox, int16_t, 4>(boxes_value, count, f, "boxes");
  }
  std::vector<SceneVelocity> velocities;
  if (!velocities_value.is_none()) {
    velocities = fixed_column<SceneVelocity, int32_t, 2>(velocities_value, count, f, "velocities");
  }
  std::vector<std::optional<SceneClass>> best;
  if (!classes_value.is_none()) best = class_column(classes_value, ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SceneObject *object = scene_add_object(c_scene, ids[i]);
    if (!best.empty() && best[i]) scene_set_obj_prop(object, SCENE_PROP_CLASSES, &*best[i], 1);
    if (!boxes.empty()) scene_set_obj_prop(object, SCENE_PROP_BOX, &boxes[i], 4);
    if (!velocities.empty()) scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocities[i], 2);
  }
  return scene;
}

}  // namespace

void add_arrays(py::module_ &m) {
  auto scene = py::reinterpret_borrow<py::class_<SceneRef>>(m.attr("Scene"));
  scene
      .def("ids", ids,
           "ids() -> numpy.ndarray\n\nThe objects' ids, an int32 array of shape (N,), in the "
           "order of the objects.")
      .def("boxes", boxes,
           "boxes() -> numpy.ndarray\n\nThe objects' boxes, a float64 array of shape (N, 4): x, "
           "y, width, height; NaN for an object without a box.")
      .def("velocities", velocities,
           "velocities() -> numpy.ndarray\n\nThe objects' velocities, a float64 array of shape "
           "(N, 2); NaN for an object without a velocity.")
      .def("classes", classes,
           "classes() -> numpy.ndarray\n\nThe objects' best classes, an array of shape (N,) with "
           "the fields type (str) and likelihood (float32); '' and NaN for an object without "
           "classes.")
      .def_static(
          "from_arrays", from_arrays, py::arg("ids"), py::arg("boxes") = py::none(), py::kw_only(),
          py::arg("velocities") = py::none(), py::arg("classes") = py::none(),
          py::arg("frac_bits") = 8, py::arg("time") = py::none(), py::arg("pan") = py::none(),
          py::arg("tilt") = py::none(), py::arg("zoom") = py::none(),
          "from_arrays(ids, boxes=None, *, velocities=None, classes=None, frac_bits=8, "
          "time=None, pan=None, tilt=None, zoom=None) -> Scene\n\n"
          "A scene with one object per id, in this order: ids an integer array of shape (N,), "
          "boxes of shape (N, 4) and velocities of shape (N, 2), any real dtype; classes the "
          "best class of each, as (types, likelihoods) or an array like that of classes() (a "
          "type '' gives no class). Every value is checked first: TypeError or ValueError "
          "(naming the entry) and no scene when one does not fit.");
}

}  // namespace libscene::python
