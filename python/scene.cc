// libscene.Scene, libscene.Object and libscene.Event: the records of a scene with their
// properties as attributes in real units.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/module.hh"
#include "python/values.hh"

namespace libscene::python {

namespace {

// What add_object was given, converted and checked before the scene changes.
struct ObjectValues {
  // An empty optional means that the argument was None, and apply then leaves the property absent.
  // A vector that is present but has no elements is a different case: polygon=[] is still passed
  // on to the scene.
  std::optional<int32_t> group_id;
  std::optional<SceneBox> box;
  std::optional<std::vector<ScenePoint>> polygon;
  std::optional<SceneVelocity> velocity;
  std::optional<std::vector<SceneColor>> colors;
  std::optional<std::vector<SceneClass>> classes;
};

// Views carry no units of their own, so the getters and setters that convert fixed-point values
// ask the owning Scene for its frac_bits. scene_of also checks the owner's type.
uint32_t frac_bits_of(const py::object &owner) { return scene_of(owner)->frac_bits; }

// ---- Objects ----------------------------------------------------------------------------------

template <class T>
std::optional<T> object_value(const SceneObject *object, ScenePropId id) {
  // The C call points value into the record, and the function returns a copy of what it finds
  // there. A negative result and a pointer left NULL both count as absent. T must be the type that
  // the record holds for id, since nothing here checks it.
  const T *value = nullptr;
  if (scene_get_obj_prop(object, id, &value) < 0 || value == nullptr) return std::nullopt;
  return *value;
}

// The record holds raw fixed-point numbers and the result is in real units: at frac_bits 8 a raw
// 384 reads as 1.5. An absent box gives None, not a box of zeros.
py::object object_box(const ObjectView &o) {
  const auto box = object_value<SceneBox>(o.record, SCENE_PROP_BOX);
  return box ? box_value(*box, frac_bits_of(o.owner)) : py::none();
}

py::object object_velocity(const ObjectView &o) {
  const auto velocity = object_value<SceneVelocity>(o.record, SCENE_PROP_VELOCITY);
  return velocity ? velocity_value(*velocity, frac_bits_of(o.owner)) : py::none();
}

// Reads the array and its count straight from the record, so the test for presence has to come
// first. It also keeps two cases apart: None for no polygon, an empty list for one without points.
py::object object_polygon(const ObjectView &o) {
  if (!has(o.record, SCENE_PROP_POLYGON)) return py::none();
  return points_value(o.record->points, o.record->point_count, frac_bits_of(o.owner));
}

py::object object_colors(const ObjectView &o) {
  if (!has(o.record, SCENE_PROP_COLOR)) return py::none();
  return colors_value(o.record->colors, o.record->color_count, frac_bits_of(o.owner));
}

// An object's property from a Python value, checked against the scene's fields.
template <class T, T (*Convert)(py::handle, uint32_t), ScenePropId Id, int32_t Count>
void set_value(ObjectView &o, py::handle value) {
  // Convert runs to its end before the record is touched, so a value of the wrong type or out of
  // range raises and the old one stays. Count is the number of fields in T: 4 for a box, 2 for a
  // velocity, the same counts that apply passes.
  const T converted = Convert(value, frac_bits_of(o.owner));
  scene_set_obj_prop(o.record, Id, &converted, Count);
}

// The counterpart of set_value for lists. Convert builds the whole vector first, so one bad
// element in the middle of a list raises before set_array is called and the record keeps its old
// array.
template <class T, std::vector<T> (*Convert)(py::handle, uint32_t), ScenePropId Id>
void set_values(ObjectView &o, py::handle value) {
  set_array(o.record, Id, Convert(value, frac_bits_of(o.owner)), scene_set_obj_prop);
}

// Takes no frac_bits, unlike the polygon and the colours: a likelihood is not one of the scene's
// fixed-point values.
py::object object_classes(const ObjectView &o) {
  if (!has(o.record, SCENE_PROP_CLASSES)) return py::none();
  return classes_value(o.record->classes, o.record->class_count);
}

// Classes are checked whole before any is stored, so a refusal keeps the old ones.
void set_classes(ObjectView &o, py::handle value) {
  set_array(o.record, SCENE_PROP_CLASSES, classes_of(value), scene_set_obj_prop);
}

// Stores values that are already converted, on an object that was just added. Conversion errors
// must be raised before this point, because by now the object is part of the scene. The counts 1,
// 4 and 2 are the fields of each fixed-size property.
void apply(SceneObject *object, const ObjectValues &values) {
  if (values.group_id) scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, &*values.group_id, 1);
  if (values.box) scene_set_obj_prop(object, SCENE_PROP_BOX, &*values.box, 4);
  if (values.polygon) set_array(object, SCENE_PROP_POLYGON, *values.polygon, scene_set_obj_prop);
  if (values.velocity) scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &*values.velocity, 2);
  if (values.colors) set_array(object, SCENE_PROP_COLOR, *values.colors, scene_set_obj_prop);
  if (values.classes) set_array(object, SCENE_PROP_CLASSES, *values.classes, scene_set_obj_prop);
}

// Compares raw fixed-point numbers, so both objects must have the same frac_bits; the callers
// check that first. The links to neighbouring records are left out, so objects of different scenes
// can be equal.
bool same_objects(const SceneObject *a, const SceneObject *b) {
  // An absent property counts as equal, so whatever bytes lie in a field that was never set cannot
  // make two objects differ. Testing a alone is enough because the valid masks are compared before
  // this runs.
  const auto same = [&](ScenePropId id, const auto &x, const auto &y) {
    return !has(a, id) || std::memcmp(&x, &y, sizeof x) == 0;
  };
  // The count is a's, so the two counts must have been found equal before the call. A count of 0
  // returns early, since memcmp must not be given a null pointer even for no bytes.
  const auto same_array = [&](ScenePropId id, const auto *x, const auto *y, int32_t count) {
    return !has(a, id) || count == 0 || std::memcmp(x, y, sizeof *x * count) == 0;
  };
  // The order of the tests matters. Equal valid masks let has(a, ...) speak for both objects, and
  // each count is compared before its array. With 3 points in a and 2 in b, the point_count test
  // ends the chain, and memcmp does not read past b's second point.
  return a->id == b->id && a->valid == b->valid &&
         same(SCENE_PROP_GROUP_ID, a->group_id, b->group_id) &&
         same(SCENE_PROP_BOX, a->box, b->box) &&
         same(SCENE_PROP_VELOCITY, a->velocity, b->velocity) &&
         (!has(a, SCENE_PROP_POLYGON) || a->point_count == b->point_count) &&
         same_array(SCENE_PROP_POLYGON, a->points, b->points, a->point_count) &&
         (!has(a, SCENE_PROP_COLOR) || a->color_count == b->color_count) &&
         same_array(SCENE_PROP_COLOR, a->colors, b->colors, a->color_count) &&
         (!has(a, SCENE_PROP_CLASSES) || a->class_count == b->class_count) &&
         same_array(SCENE_PROP_CLASSES, a->classes, b->classes, a->class_count);
}

// Built from the property getters, so the text shows real units and leaves out what is absent. An
// object with id 7 and group 2 and nothing else prints as Object(id=7, group_id=2).
std::string object_repr(const ObjectView &o) {
  std::string text = "Object(id=" + std::to_string(o.record->id);
  const auto add = [&](const char *name, const py::object &value) {
    if (!value.is_none())
      text += std::string(", ") + name + "=" + py::repr(value).cast<std::string>();
  };
  if (has(o.record, SCENE_PROP_GROUP_ID))
    text += ", group_id=" + std::to_string(o.record->group_id);
  add("box", object_box(o));
  add("polygon", object_polygon(o));
  add("velocity", object_velocity(o));
  add("colors", object_colors(o));
  add("classes", object_classes(o));
  return text + ")";
}

// ---- Events -----------------------------------------------------------------------------------

constexpr const char *kActionNames[] = {"delete", "split", "merge"};

// Takes a name or a number. Names must match exactly, so 'Delete' raises ValueError. Numbers run
// from 0 to 3, one more than there are names.
SceneEventAction action_of(py::handle action) {
  if (PyUnicode_Check(action.ptr())) {
    const std::string name = action.cast<std::string>();
    // The position in kActionNames is the action's number: 'split' is found at index 1 and returns
    // 1, the value of SPLIT. The order of that table must therefore follow the action constants.
    for (uint32_t i = 0; i < 3; ++i) {
      if (name == kActionNames[i]) return i;
    }
    throw py::value_error("action '" + name + "' is not 'delete', 'split' or 'merge'");
  }
  return static_cast<SceneEventAction>(integer_of(action, 0, 3, "action"));
}

// The bound keeps the lookup inside the table of three names. Action 3 can be stored but has no
// entry, so it gives None.
py::object action_name(const EventView &e) {
  if (e.record->action < 3) return py::str(kActionNames[e.record->action]);
  return py::none();
}

py::object event_object_id(const EventView &e) {
  if (!has(e.record, SCENE_PROP_EVENT_ID)) return py::none();
  return py::int_(e.record->object_id);
}

// Builds a new list at each read, so appending to the result does not change the event; assigning
// to parts does. None means that the event has no parts property, an empty list that it has one
// without entries.
py::object event_parts(const EventView &e) {
  if (!has(e.record, SCENE_PROP_EVENT_PARTS)) return py::none();
  py::list parts;
  for (int32_t i = 0; i < e.record->part_count; ++i) parts.append(e.record->part_ids[i]);
  return parts;
}

// Actions and identifiers are whole numbers without fraction bits, so events can be compared
// across scenes of any frac_bits. As with objects, the masks come first, then the count, then the
// array, and memcmp is skipped when there are no parts.
bool same_events(const SceneEvent *a, const SceneEvent *b) {
  return a->action == b->action && a->valid == b->valid &&
         (!has(a, SCENE_PROP_EVENT_ID) || a->object_id == b->object_id) &&
         (!has(a, SCENE_PROP_EVENT_PARTS) ||
          (a->part_count == b->part_count &&
           (a->part_count == 0 ||
            std::memcmp(a->part_ids, b->part_ids, sizeof(int32_t) * a->part_count) == 0)));
}

// An action with a name prints quoted, as in Event('split', object_id=4, parts=[5, 6]); action 3
// prints as its bare number, Event(3).
std::string event_repr(const EventView &e) {
  const py::object name = action_name(e);
  std::string text = "Event(" + (name.is_none() ? std::to_string(e.record->action)
                                                : "'" + name.cast<std::string>() + "'");
  if (has(e.record, SCENE_PROP_EVENT_ID))
    text += ", object_id=" + std::to_string(e.record->object_id);
  const py::object parts = event_parts(e);
  if (!parts.is_none()) text += ", parts=" + py::repr(parts).cast<std::string>();
  return text + ")";
}

// ---- Scenes -----------------------------------------------------------------------------------

template <class T>
std::optional<T> scene_value(const ::Scene *scene, ScenePropId id) {
  // Does for the scene's own properties what object_value does for an object's. The callers must
  // pair T with id: int32_t for pan, tilt and zoom, uint64_t for the time.
  const T *value = nullptr;
  if (scene_get_prop(scene, id, &value) < 0 || value == nullptr) return std::nullopt;
  return *value;
}

// The getter behind pan, tilt and zoom, also used by scene_repr. None is wrapped in py::object
// because both branches of the conditional need a common type.
py::object angle(const SceneRef &s, ScenePropId id) {
  const auto value = scene_value<int32_t>(s.get(), id);
  return value ? py::float_(to_real(*value, s.get()->frac_bits)) : py::object(py::none());
}

// Used by the constructor and by the three property setters. At frac_bits 8 a pan of 12.5 is
// stored as 3200. Both conversions name the property in their errors, and they raise before
// anything is stored.
void set_angle(SceneRef &s, ScenePropId id, const char *what, py::handle value) {
  const int32_t fixed = fixed32(real_of(value, what), s.get()->frac_bits, what);
  scene_set_prop(s.get(), id, &fixed, 1);
}

// The time is a whole 64-bit count, so frac_bits plays no part in it.
void set_time(SceneRef &s, py::handle value) {
  const uint64_t time = uint64_of(value, "time");
  scene_set_prop(s.get(), SCENE_PROP_TIME, &time, 1);
}

// Makes a new list at each call: objects added later do not show up in a list taken earlier, and
// adding to the scene while iterating does not disturb the loop.
template <class Record>
py::list records(const py::object &owner) {
  py::list list;
  for (Record *r = first_in_order<Record>(scene_of(owner)); r != nullptr; r = next_in_order(r)) {
    // Each view takes its own reference to the Python Scene. A single object kept from the list is
    // enough to keep the whole scene and its records alive.
    list.append(View<Record>{owner, r});
  }
  return list;
}

// Compares stored numbers, not real values. Scenes with different frac_bits are unequal even where
// the values agree: 1.5 is 384 at 8 bits and 6 at 2 bits. The cheap tests on the scene itself come
// before the walks over the records.
bool same_scenes(const ::Scene *a, const ::Scene *b) {
  // The mask lets a scene without pan, tilt and zoom skip the three separate tests below.
  constexpr uint64_t kAngles = 1u << SCENE_PROP_PAN | 1u << SCENE_PROP_TILT | 1u << SCENE_PROP_ZOOM;
  // Once the valid masks are known to be equal, testing for a property in a answers for b as well;
  // the later tests rely on this.
  if (a->frac_bits != b->frac_bits || a->valid != b->valid ||
      (has(a, SCENE_PROP_TIME) && a->time != b->time) || a->object_count != b->object_count ||
      a->event_count != b->event_count) {
    return false;
  }
  if ((a->valid & kAngles) != 0 && ((has(a, SCENE_PROP_PAN) && a->pan != b->pan) ||
                                    (has(a, SCENE_PROP_TILT) && a->tilt != b->tilt) ||
                                    (has(a, SCENE_PROP_ZOOM) && a->zoom != b->zoom))) {
    return false;
  }
  // Both lists are walked from the same end, so the order of the records counts: the same two
  // objects added the other way round make an unequal scene. The direction itself makes no
  // difference to the result.
  const SceneObject *oa = a->first_object, *ob = b->first_object;
  for (; oa != nullptr && ob != nullptr; oa = oa->next, ob = ob->next) {
    if (!same_objects(oa, ob)) return false;
  }
  // The loop ends when either list does, so the pointers are equal here just when both are null.
  // An object left over on one side makes the scenes differ.
  if (oa != ob) return false;
  const SceneEvent *ea = a->first_event, *eb = b->first_event;
  for (; ea != nullptr && eb != nullptr; ea = ea->next, eb = eb->next) {
    if (!same_events(ea, eb)) return false;
  }
  return ea == eb;
}

// Gives the objects and events as counts, which keeps the text short for a crowded frame:
// Scene(frac_bits=8, time=1000, pan=1.5, objects=2, events=0).
std::string scene_repr(const SceneRef &s) {
  const ::Scene *scene = s.get();
  std::string text = "Scene(frac_bits=" + std::to_string(scene->frac_bits);
  if (has(scene, SCENE_PROP_TIME)) text += ", time=" + std::to_string(scene->time);
  constexpr std::pair<ScenePropId, const char *> kAngles[] = {
      {SCENE_PROP_PAN, "pan"}, {SCENE_PROP_TILT, "tilt"}, {SCENE_PROP_ZOOM, "zoom"}};
  for (const auto &[id, name] : kAngles) {
    const py::object value = angle(s, id);
    if (!value.is_none())
      text += std::string(", ") + name + "=" + py::repr(value).cast<std::string>();
  }
  return text + ", objects=" + std::to_string(scene->object_count) +
         ", events=" + std::to_string(scene->event_count) + ")";
}

// Whole records: every value they hold, in the same units.
bool same(const ObjectView &a, const ObjectView &b) {
  // The check on frac_bits is needed because same_objects sees raw numbers: 256 is 1.0 at 8 bits
  // but 0.5 at 9. Objects of different scenes may be equal when their units agree.
  return frac_bits_of(a.owner) == frac_bits_of(b.owner) && same_objects(a.record, b.record);
}
// Events hold no fixed-point values, so their units need no check.
bool same(const EventView &a, const EventView &b) { return same_events(a.record, b.record); }
bool same(const SceneRef &a, const SceneRef &b) { return same_scenes(a.get(), b.get()); }

// The shared __eq__ of the three classes; the overloads of same choose the comparison.
template <class T>
py::object equal(const T &a, py::handle b) {
  py::detail::make_caster<T> other;
  // Loading without conversion fails for any other type, and for an instance whose __init__ never
  // ran. NotImplemented then lets Python try the other operand and settle on False, so scene == 3
  // does not raise. It is borrowed because the interpreter owns that object and this code holds no
  // reference to give up.
  if (!other.load(b, false)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(same(a, py::detail::cast_op<const T &>(other)));
}

}  // namespace

// The registered type of Scene, looked up once: every frame read from a ring becomes a Scene and
// every view reads one, and pybind11's own lookup hashes the C++ type's name each time.
const py::detail::type_info *scene_type = nullptr;

// Takes over the caller's reference on success and on failure alike. Until the Python object
// exists, the unique_ptr owns the SceneRef, so an error in the cast still drops the reference
// exactly once. It needs scene_type, which add_scene sets as its last step.
py::object adopt_scene(::Scene *scene, const char *why) {
  if (scene == nullptr) throw py::value_error(why);
  auto ref = std::make_unique<SceneRef>(scene);
  // The cast returns a new reference, hence the steal. With take_ownership the Python object
  // adopts the pointer itself, so the copy and move constructors, the last two arguments, are not
  // needed.
  py::object out = py::reinterpret_steal<py::object>(
      py::detail::type_caster_generic::cast(ref.get(), py::return_value_policy::take_ownership,
                                            py::handle(), scene_type, nullptr, nullptr));
  if (!out) throw py::error_already_set();
  static_cast<void>(ref.release());  // the Python object owns it now
  return out;
}

// The object must already be known to be an instance of type: the cast to pybind11's instance
// checks nothing, so callers run PyObject_TypeCheck first. Both the value and its holder must be
// there for the object to count as initialised.
bool holds_value(py::handle object, const py::detail::type_info *type) {
  auto *instance = reinterpret_cast<py::detail::instance *>(object.ptr());
  const py::detail::value_and_holder holder = instance->get_value_and_holder(type, false);
  return holder && holder.holder_constructed();
}

// The way from a Python object to its C scene for views, rings and the methods that take self. The
// pointer is borrowed and stays good while the Python Scene lives.
const ::Scene *scene_of(py::handle scene) {
  // A Scene made without its __init__ (Scene.__new__(Scene)) holds nothing, and is refused.
  if (PyObject_TypeCheck(scene.ptr(), scene_type->type) && holds_value(scene, scene_type)) {
    auto *instance = reinterpret_cast<py::detail::instance *>(scene.ptr());
    return static_cast<const SceneRef *>(
               instance->get_value_and_holder(scene_type, false).value_ptr())
        ->get();
  }
  // Names the Python type that was passed, so a call with a list says that it got a list.
  throw py::type_error("expected a libscene.Scene, not " +
                       py::str(py::type::handle_of(scene).attr("__name__")).cast<std::string>());
}

void add_scene(py::module_ &m) {
  // The chain ends by setting __hash__ to None, here and for the two classes below. These objects
  // compare by value and can change, so a hash would not stay in step with equality; they cannot
  // be dictionary keys or members of a set.
  py::class_<ObjectView>(m, "Object",
                         "A tracked object of a scene, a view that keeps its scene alive. Absent "
                         "properties are None; a property once set cannot be removed.")
      .def_property_readonly(
          "id", [](const ObjectView &o) { return o.record->id; },
          "The identifier, 0 or more, unique in the scene.")
      .def_property(
          "group_id",
          [](const ObjectView &o) -> py::object {
            // Presence has to be tested separately because 0 is a valid group: the stored number
            // alone cannot say that there is none.
            if (!has(o.record, SCENE_PROP_GROUP_ID)) return py::none();
            return py::int_(o.record->group_id);
          },
          [](ObjectView &o, py::handle value) {
            const int32_t group = int32_of(value, "group_id");
            scene_set_obj_prop(o.record, SCENE_PROP_GROUP_ID, &group, 1);
          },
          "The group identifier (32-bit), or None.")
      .def_property("box", object_box, set_value<SceneBox, box_of, SCENE_PROP_BOX, 4>,
                    "The bounding box, a Box(x, y, width, height) of 16-bit fields, or None.")
      .def_property(
          "polygon", object_polygon, set_values<ScenePoint, points_of, SCENE_PROP_POLYGON>,
          "The outline, a list of Point(x, y) of 16-bit fields ([] when present without points), "
          "or None.")
      .def_property("velocity", object_velocity,
                    set_value<SceneVelocity, velocity_of, SCENE_PROP_VELOCITY, 2>,
                    "The velocity, a Velocity(x, y) of 32-bit fields, or None.")
      .def_property("colors", object_colors, set_values<SceneColor, colors_of, SCENE_PROP_COLOR>,
                    "The YCbCr colour entries, a list of Color of 16-bit fields, or None.")
      .def_property("classes", object_classes, set_classes,
                    "The candidates for what the object is, best first: a list of at most 16 "
                    "Class(type, likelihood), or None. Set from any (type, likelihood) pairs.")
      .def_property_readonly(
          "best_class",
          [](const ObjectView &o) -> py::object {
            // Two cases give None: no classes property, and one with an empty list. The count must
            // be tested before entry 0 is read.
            if (!has(o.record, SCENE_PROP_CLASSES) || o.record->class_count == 0) {
              return py::none();
            }
            // Entry 0 is taken as it stands. No likelihoods are compared here, so the result rests
            // on the list being stored best first.
            return class_value(o.record->classes[0]);
          },
          "The first (best) of the classes, or None.")
      .def("__eq__", equal<ObjectView>, py::is_operator())
      .def("__repr__", object_repr)
      .attr("__hash__") = py::none();

  py::class_<EventView>(m, "Event",
                        "A tracking event of a scene: the object object_id was deleted, split or "
                        "merged with the parts. A view that keeps its scene alive.")
      .def_property_readonly(
          "action", [](const EventView &e) { return e.record->action; },
          "The action's number: DELETE (0), SPLIT (1), MERGE (2), or 3.")
      .def_property_readonly("action_name", action_name,
                             "'delete', 'split' or 'merge'; None for an action without a name.")
      .def_property(
          "object_id", event_object_id,
          [](EventView &e, py::handle value) {
            // Converted into a local first, so a value that is refused leaves the event's
            // object_id as it was.
            const int32_t id = int32_of(value, "object_id");
            scene_set_evt_prop(e.record, SCENE_PROP_EVENT_ID, &id, 1);
          },
          "The identifier of the object the event is about, or None.")
      .def_property(
          "parts", event_parts,
          [](EventView &e, py::handle value) {
            set_array(e.record, SCENE_PROP_EVENT_PARTS, ids_of(value, "parts"), scene_set_evt_prop);
          },
          "The identifiers of the objects taking part, a list, or None.")
      .def(
          "involves",
          [](const EventView &e, py::handle id) {
            // Compared with 1, so any other result of the C call reads as False.
            return scene_evt_contains_obj_id(e.record, int32_of(id, "id")) == 1;
          },
          py::arg("id"),
          "involves(id) -> bool\n\nWhether id is the event's object_id or one of its parts.")
      .def("__eq__", equal<EventView>, py::is_operator())
      .def("__repr__", event_repr)
      .attr("__hash__") = py::none();
  // The numbers behind the names in kActionNames; action_of takes either, so SPLIT and 'split' add
  // the same event.
  m.attr("DELETE") = py::int_(static_cast<uint32_t>(SCENE_ACTION_DELETE));
  m.attr("SPLIT") = py::int_(static_cast<uint32_t>(SCENE_ACTION_SPLIT));
  m.attr("MERGE") = py::int_(static_cast<uint32_t>(SCENE_ACTION_MERGE));

  py::class_<SceneRef>(m, "Scene",
                       "One analysed video frame: time, pan, tilt and zoom, tracked objects and "
                       "tracking events.\n\n"
                       "Values are real numbers; frac_bits (fixed at creation) sets their step, "
                       "1 / 2**frac_bits, and each field's range: boxes, points and colours are "
                       "16-bit (-2**(15-frac_bits) to 2**(15-frac_bits) less one step), pan, "
                       "tilt, zoom and velocities 32-bit. A value that does not fit raises "
                       "ValueError. Objects and events come in the order in which they were "
                       "added, which is their order in a scene XML document (an area holds them "
                       "the other way round). len() and iteration are over the objects; == "
                       "compares everything a scene holds.")
      .def(py::init([](py::handle frac_bits, py::handle time, py::handle pan, py::handle tilt,
                       py::handle zoom) {
             // The range check comes before the cast, which would otherwise turn a negative number
             // into a large unsigned one.
             const auto bits = static_cast<uint32_t>(integer_of(frac_bits, 0, 31, "frac_bits"));
             // From here s owns the new scene. If one of the setters below raises, its destructor
             // drops the reference and no scene is left behind.
             SceneRef s(scene_create(bits));
             // None leaves a property absent, which is not the same as zero: Scene(pan=0) has a
             // pan of 0.0, while Scene() has None. The setters are those of the attributes, so the
             // same checks apply.
             if (!time.is_none()) set_time(s, time);
             if (!pan.is_none()) set_angle(s, SCENE_PROP_PAN, "pan", pan);
             if (!tilt.is_none()) set_angle(s, SCENE_PROP_TILT, "tilt", tilt);
             if (!zoom.is_none()) set_angle(s, SCENE_PROP_ZOOM, "zoom", zoom);
             // SceneRef cannot be copied. If it is moved out, the local is left with a null
             // pointer that its destructor skips, so the reference is not dropped twice.
             return s;
           }),
           py::arg("frac_bits") = 8, py::kw_only(), py::arg("time") = py::none(),
           py::arg("pan") = py::none(), py::arg("tilt") = py::none(), py::arg("zoom") = py::none(),
           "Scene(frac_bits=8, *, time=None, pan=None, tilt=None, zoom=None)\n\n"
           "A new scene without objects; frac_bits 0 to 31.")
      .def_property_readonly(
          "frac_bits", [](const SceneRef &s) { return s.get()->frac_bits; },
          "Fraction bits of every fixed-point value: the step is 2**-frac_bits.")
      .def_property(
          "time",
          [](const SceneRef &s) -> py::object {
            const auto time = scene_value<uint64_t>(s.get(), SCENE_PROP_TIME);
            return time ? py::int_(*time) : py::object(py::none());
          },
          set_time,
          "The frame time (an unsigned 64-bit count, by custom milliseconds since 1970), or None.")
      .def_property(
          "pan", [](const SceneRef &s) { return angle(s, SCENE_PROP_PAN); },
          [](SceneRef &s, py::handle v) { set_angle(s, SCENE_PROP_PAN, "pan", v); },
          "The camera's pan (32-bit), or None.")
      .def_property(
          "tilt", [](const SceneRef &s) { return angle(s, SCENE_PROP_TILT); },
          [](SceneRef &s, py::handle v) { set_angle(s, SCENE_PROP_TILT, "tilt", v); },
          "The camera's tilt (32-bit), or None.")
      .def_property(
          "zoom", [](const SceneRef &s) { return angle(s, SCENE_PROP_ZOOM); },
          [](SceneRef &s, py::handle v) { set_angle(s, SCENE_PROP_ZOOM, "zoom", v); },
          "The camera's zoom (32-bit), or None.")
      .def_property_readonly(
          "objects", [](const py::object &self) { return records<SceneObject>(self); },
          "The objects, a new list, in the order of adding.")
      .def_property_readonly(
          "events", [](const py::object &self) { return records<SceneEvent>(self); },
          "The events, a new list, in the order of adding.")
      .def("__len__", [](const SceneRef &s) { return s.get()->object_count; })
      .def("__iter__", [](const py::object &self) { return py::iter(records<SceneObject>(self)); })
      .def(
          "add_object",
          [](const py::object &self, py::handle id, py::handle group_id, py::handle box,
             py::handle polygon, py::handle velocity, py::handle colors, py::handle classes) {
            // scene_of returns a pointer to const for the many readers; adding a record needs a
            // writable one. The SceneRef behind it holds a non-const scene, so the cast is
            // allowed.
            Scene *scene = const_cast<Scene *>(scene_of(self));
            const int32_t number = int32_of(id, "id");
            // Collects the converted arguments. Conversions can raise, so they all stand above
            // scene_add_object: a box that does not fit raises while the scene still has its old
            // number of objects.
            ObjectValues values;
            const uint32_t bits = scene->frac_bits;
            if (!group_id.is_none()) values.group_id = int32_of(group_id, "group_id");
            if (!box.is_none()) values.box = box_of(box, bits);
            if (!polygon.is_none()) values.polygon = points_of(polygon, bits);
            if (!velocity.is_none()) values.velocity = velocity_of(velocity, bits);
            if (!colors.is_none()) values.colors = colors_of(colors, bits);
            if (!classes.is_none()) values.classes = classes_of(classes);
            SceneObject *object = scene_add_object(scene, number);
            // The id is refused for one of two reasons, and its sign tells them apart: -1 is
            // reported as negative, a second 5 as already in the scene.
            if (object == nullptr) {
              throw py::value_error("object id " + std::to_string(number) +
                                    (number < 0 ? " is negative" : " is already in the scene"));
            }
            apply(object, values);
            // The view holds self, the Python Scene, so the returned object stays usable even
            // after the caller drops the scene.
            return ObjectView{self, object};
          },
          py::arg("id"), py::kw_only(), py::arg("group_id") = py::none(),
          py::arg("box") = py::none(), py::arg("polygon") = py::none(),
          py::arg("velocity") = py::none(), py::arg("colors") = py::none(),
          py::arg("classes") = py::none(),
          "add_object(id, *, group_id=None, box=None, polygon=None, velocity=None, "
          "colors=None, classes=None) -> Object\n\n"
          "Adds an object after the others and returns it. Every value is checked before the "
          "scene changes: ValueError for an id that is negative or held, or a value that does "
          "not fit.")
      .def(
          "add_event",
          [](const py::object &self, py::handle action, py::handle object_id, py::handle parts) {
            Scene *scene = const_cast<Scene *>(scene_of(self));
            // As in add_object, the action, the id and the parts are converted before the event is
            // added, so a bad part identifier does not leave a half-filled event behind.
            const SceneEventAction number = action_of(action);
            std::optional<int32_t> id;
            if (!object_id.is_none()) id = int32_of(object_id, "object_id");
            std::optional<std::vector<int32_t>> part_ids;
            if (!parts.is_none()) part_ids = ids_of(parts, "parts");
            SceneEvent *event = scene_add_event(scene, number);
            // Set only when given. An event added without object_id keeps that property absent,
            // and its getter returns None.
            if (id) scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &*id, 1);
            if (part_ids) set_array(event, SCENE_PROP_EVENT_PARTS, *part_ids, scene_set_evt_prop);
            return EventView{self, event};
          },
          py::arg("action"), py::kw_only(), py::arg("object_id") = py::none(),
          py::arg("parts") = py::none(),
          "add_event(action, *, object_id=None, parts=None) -> Event\n\n"
          "Adds an event after the others and returns it. action: 'delete', 'split', 'merge' "
          "or DELETE, SPLIT, MERGE (0 to 2); 3 is taken too but has no XML form.")
      .def(
          "find",
          [](const py::object &self, py::handle id) -> py::object {
            // An id that is not in the scene gives None, while a value that int32_of refuses
            // raises. The lookup takes a const scene, but the view it leads to can change the
            // object.
            SceneObject *object = scene_find_object(scene_of(self), int32_of(id, "id"));
            if (object == nullptr) return py::none();
            return py::cast(ObjectView{self, object});
          },
          py::arg("id"), "find(id) -> Object | None\n\nThe object with this id, or None.")
      .def(
          "of_class",
          [](const py::object &self, py::handle type, py::handle min_likelihood) {
            const ::Scene *scene = scene_of(self);
            // Checked by hand because pybind11's conversion to std::string would accept bytes as
            // well as str.
            if (!PyUnicode_Check(type.ptr())) throw py::type_error("type must be a str");
            const std::string name = type.cast<std::string>();
            // Narrowed to the precision that the C call takes. As a double, 0.7 lies slightly
            // above the float nearest to it (about 0.69999999), so comparing with the double would
            // leave out a likelihood held as that float.
            const auto least = static_cast<float>(real_of(min_likelihood, "min_likelihood"));
            // The C walk runs in list order, the reverse of the order of adding.
            py::list found;
            // Passed on as a C string, the name would end at the NUL: a search for 'Human'
            // followed by a NUL and more text would wrongly find every 'Human'.
            if (name.find('\0') != std::string::npos) return found;  // no type holds one
            // A null start begins the walk, and each object found is the starting point for the
            // next search.
            for (SceneObject *o = scene_next_object_of_class(scene, nullptr, name.c_str(), least);
                 o != nullptr; o = scene_next_object_of_class(scene, o, name.c_str(), least)) {
              // Inserting at the front turns the order round: objects added as A, B, C are met as
              // C, B, A and end up as A, B, C.
              found.insert(0, ObjectView{self, o});
            }
            return found;
          },
          py::arg("type"), py::arg("min_likelihood") = 0.0,
          "of_class(type, min_likelihood=0.0) -> list[Object]\n\n"
          "The objects whose best class has exactly this type and a likelihood of at least "
          "min_likelihood, in the order of adding.")
      .def(
          "copy", [](const SceneRef &s) { return SceneRef(scene_copy(s.get())); },
          "copy() -> Scene\n\nAn independent deep copy.")
      .def("__copy__", [](const SceneRef &s) { return SceneRef(scene_copy(s.get())); })
      .def("__deepcopy__",
           [](const SceneRef &s, py::handle) { return SceneRef(scene_copy(s.get())); })
      .def("__eq__", equal<SceneRef>, py::is_operator())
      .def("__repr__", scene_repr)
      .attr("__hash__") = py::none();
  // Must follow the registration of Scene above, since the lookup finds registered classes only.
  // scene_of and adopt_scene use this pointer without a null test, so neither may run before this
  // line.
  scene_type = py::detail::get_type_info(typeid(SceneRef));
}

}  // namespace libscene::python
