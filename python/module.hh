// The Python module libscene: what its source files share. A Python Scene holds one reference to
// a C scene; objects and events are views into it that keep their scene alive, so no view ever
// outlives the records it points at.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

#include "libscene/scene.h"

namespace libscene::python {

namespace py = pybind11;

// One reference to a C scene, dropped when the Python object goes.
class SceneRef {
 public:
  // Takes over a reference that the caller holds; scene must not be NULL.
  explicit SceneRef(::Scene *scene) noexcept : scene_(scene) {}
  SceneRef(const SceneRef &) = delete;
  SceneRef &operator=(const SceneRef &) = delete;
  SceneRef(SceneRef &&other) noexcept : scene_(std::exchange(other.scene_, nullptr)) {}
  SceneRef &operator=(SceneRef &&) = delete;
  ~SceneRef() {
    if (scene_ != nullptr) scene_unref(scene_);
  }
  ::Scene *get() const noexcept { return scene_; }

 private:
  ::Scene *scene_;
};

// An object or event of a scene; owner is the Python Scene that holds the records.
template <class Record>
struct View {
  py::object owner;
  Record *record;
};
using ObjectView = View<SceneObject>;
using EventView = View<SceneEvent>;

// Takes over a C scene that the caller holds a reference to; NULL raises ValueError(why).
py::object adopt_scene(::Scene *scene, const char *why);
// The C scene of a Python Scene; anything else raises TypeError.
const ::Scene *scene_of(py::handle scene);

// Fixed-point values of a scene with frac_bits fraction bits.
double to_real(int64_t value, uint32_t frac_bits);
// The value nearest to real; ValueError naming what when it does not fit the field.
int16_t fixed16(double real, uint32_t frac_bits, const char *what);
int32_t fixed32(double real, uint32_t frac_bits, const char *what);

// Which properties go into an area: those asked for (True requires them of every object,
// ValueError otherwise), or, given None, those that every object holds.
struct AreaFlags {
  bool box, polygon, velocity;
};
AreaFlags area_flags(const ::Scene *scene, py::handle box, py::handle polygon, py::handle velocity);

// Raises libscene.ParseError(line, column, reason).
[[noreturn]] void raise_parse_error(uint32_t line, uint32_t column, const std::string &reason);
// One of the module's named tuple types (Box, Point, ...), made once at import.
py::object tuple_type(const char *name);

// Objects of a scene in the order in which they were added, which is the order of a scene XML
// document: the C lists put each new record in front, so the walk runs from the last record.
template <class Record>
Record *first_in_order(const ::Scene *scene) noexcept;
template <>
inline SceneObject *first_in_order<SceneObject>(const ::Scene *scene) noexcept {
  return scene->last_object;
}
template <>
inline SceneEvent *first_in_order<SceneEvent>(const ::Scene *scene) noexcept {
  return scene->last_event;
}
template <class Record>
Record *next_in_order(const Record *record) noexcept {
  return record->prev;
}

// Whether a Python object of a bound class holds its C++ value: Scene.__new__(Scene) and the like
// make an instance without one, whose memory pybind11 would hand to a method as it is.
bool holds_value(py::handle object, const py::detail::type_info *type);

// Each file adds its part of the module.
void add_types(py::module_ &m);
void add_scene(py::module_ &m);
void add_arrays(py::module_ &m);
void add_forms(py::module_ &m);
void add_ring(py::module_ &m);
void add_history(py::module_ &m);

}  // namespace libscene::python

namespace pybind11::detail {

// The module's classes refuse an instance without its value, as an argument of the wrong type.
template <class T>
class checked_caster : public type_caster_base<T> {
 public:
  bool load(handle source, bool convert) {
    // Looked up at the first call, when the module has registered every class.
    static const type_info *const type = get_type_info(typeid(T));
    if (type != nullptr && PyObject_TypeCheck(source.ptr(), type->type) &&
        !libscene::python::holds_value(source, type)) {
      return false;
    }
    return type_caster_base<T>::load(source, convert);
  }
};
template <>
class type_caster<libscene::python::SceneRef> : public checked_caster<libscene::python::SceneRef> {
};
template <>
class type_caster<libscene::python::ObjectView>
    : public checked_caster<libscene::python::ObjectView> {};
template <>
class type_caster<libscene::python::EventView>
    : public checked_caster<libscene::python::EventView> {};

}  // namespace pybind11::detail
