// libscene for C++20: RAII handles over the C interface of scene.h, header-only.
//
// Conventions of this interface:
// 1. libscene::Scene holds one reference to a C scene: copying takes another reference (both
//    handles then share one scene), moving hands the reference over, destruction drops it. A
//    moved-from handle holds nothing and may only be assigned or destroyed. clone() makes an
//    independent deep copy.
// 2. Object and Event are views of records inside a scene, valid while that scene lives; they
//    are cheap to copy and never own anything.
// 3. Nothing here throws. Failures come back as an empty std::optional or false, with errno as
//    the C call set it (scene.h); running out of memory for a std::string or std::vector is such
//    a failure too (errno ENOMEM). Scene records come from
//    GLib's slice allocator, which ends the process when memory runs out (scene.h, convention 4).
// 4. Spans and pointers handed out point into the scene and stay valid until the same property
//    is set again or the scene is released.
// 5. Fixed-point values stay raw integers, as in the C interface; to_real() turns one into the
//    number it stands for, to_fixed() a number into a value, saying when it does not fit.
#ifndef LIBSCENE_SCENE_HPP
#define LIBSCENE_SCENE_HPP

#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define LIBSCENE_CPLUSPLUS _MSVC_LANG
#else
#define LIBSCENE_CPLUSPLUS __cplusplus
#endif
#if LIBSCENE_CPLUSPLUS < 202002L
#error \
    "libscene/scene.hpp needs C++20: compile with -std=c++20 (CMake: link libscene::scene, which asks for it); C and older C++ include libscene/scene.h"
#else  // the rest of this header, which older standards would only bury under errors

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "scene.h"

namespace libscene {

// The real number that a fixed-point value with frac_bits fraction bits stands for.
inline double to_real(int64_t value, uint32_t frac_bits) noexcept {
  // Beyond 2000 bits every 64-bit value is 0 in double precision; the cap keeps the exponent
  // an int.
  return std::ldexp(static_cast<double>(value), -static_cast<int>(std::min(frac_bits, 2000u)));
}

// The numbers a fixed-point field of type T (int16_t for boxes, points and colours, int32_t for
// pan, tilt, zoom and velocity) holds with frac_bits fraction bits: from lowest to highest in
// steps of 2^-frac_bits. A 16-bit field holds -2^(15-F) to 2^(15-F) less one step: with F = 8,
// -128 to 127.99609375.
template <class T>
requires std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>
struct FixedRange {
  double lowest;
  double highest;
};
template <class T>
requires std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> FixedRange<T> fixed_range(
    uint32_t frac_bits)
noexcept {
  return {to_real(std::numeric_limits<T>::min(), frac_bits),
          to_real(std::numeric_limits<T>::max(), frac_bits)};
}

// The fixed-point value of type T nearest to real with frac_bits fraction bits (halves away from
// zero); empty when real is not a number or the value does not fit in T, where the C interface
// would silently keep the low bits.
template <class T>
requires std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> std::optional<T> to_fixed(
    double real, uint32_t frac_bits)
noexcept {
  if (!std::isfinite(real) || frac_bits > 62) return std::nullopt;
  const double scaled = std::round(std::ldexp(real, static_cast<int>(frac_bits)));
  if (!(scaled >= std::numeric_limits<T>::min() && scaled <= std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(scaled);
}

// Whether text may be the type of a class candidate (SceneClass): 1 to SCENE_CLASS_TYPE_MAX
// bytes of well-formed UTF-8 (no overlong form, surrogate or code point past U+10FFFF) without a
// control character (U+0000 to U+001F, U+007F to U+009F). The library's own test of candidates.
constexpr bool is_class_type(std::string_view text) noexcept {
  if (text.empty() || text.size() > SCENE_CLASS_TYPE_MAX) return false;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    char32_t code = lead;
    if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07u;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0fu;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1fu;
    } else if (lead >= 0x80) {
      return false;  // a continuation byte, or a lead of an overlong or too long form
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return false;
    i += length;
  }
  return true;
}

// Whether likelihood may be a candidate's: 0 to 1, not a number refused.
constexpr bool is_class_likelihood(float likelihood) noexcept {
  return likelihood >= 0.0f && likelihood <= 1.0f;
}

// A candidate of the given type and likelihood, with the bytes after its type zero; empty when
// the setter would refuse it (is_class_type, is_class_likelihood).
inline std::optional<SceneClass> make_class(std::string_view type, float likelihood) noexcept {
  if (!is_class_type(type) || !is_class_likelihood(likelihood)) return std::nullopt;
  SceneClass candidate{};
  std::copy(type.begin(), type.end(), candidate.type);
  candidate.likelihood = likelihood + 0.0f;  // -0 is stored as 0
  return candidate;
}

// What goes into scene XML beyond the scene's values: classes = false writes no classes, for
// readers before 0.2.0 (see SCENE_XML_NO_CLASSES).
struct XmlParts {
  bool classes = true;
};

// Which object properties go into an area. An object lacking a box, polygon or velocity that is
// asked for makes to_area() fail; classes go in for the objects that hold some (classes = false
// gives the area that readers before 0.2.0 read, see SCENE_AREA_CLASSES).
struct AreaParts {
  bool box = true;
  bool polygon = true;
  bool velocity = true;
  bool classes = true;
};

namespace detail {

template <class T, class Record, class Getter>
std::optional<T> get_value(const Record *record, ScenePropId id, Getter getter) noexcept {
  const T *value = nullptr;
  if (getter(record, id, &value) < 0 || value == nullptr) return std::nullopt;
  return *value;
}

template <class T, class Record, class Getter>
std::optional<std::span<const T> > get_array(const Record *record, ScenePropId id,
                                             Getter getter) noexcept {
  const T *values = nullptr;
  const int32_t count = getter(record, id, &values);
  if (count < 0) return std::nullopt;
  if (values == nullptr) return std::span<const T>{};
  return std::span<const T>(values, static_cast<size_t>(count));
}

// The C setter reports a count of 0 as a refusal, after releasing the old array; here an empty
// span is the way to drop the elements (the property stays present if it was), and succeeds.
template <class T, class Record, class Setter>
bool set_array(Record *record, ScenePropId id, std::span<const T> values, Setter setter) noexcept {
  if (values.size() > static_cast<size_t>(INT32_MAX)) return false;
  if (values.empty()) {
    const T none{};
    setter(record, id, &none, 0);
    return true;
  }
  return setter(record, id, values.data(), static_cast<int32_t>(values.size())) == 0;
}

// A forward range over one of a scene's lists, walked with the C interface's next function.
template <class View, class Record, Record *(*Next)(const ::Scene *, const Record *)>
class ListRange : public std::ranges::view_base {
 public:
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;

    iterator() = default;
    iterator(const ::Scene *scene, Record *record) noexcept : scene_(scene), record_(record) {}
    View operator*() const noexcept { return View(record_); }
    iterator &operator++() noexcept {
      record_ = Next(scene_, record_);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator &other) const noexcept { return record_ == other.record_; }

   private:
    const ::Scene *scene_ = nullptr;
    Record *record_ = nullptr;
  };

  ListRange() = default;
  explicit ListRange(const ::Scene *scene) noexcept : scene_(scene) {}
  iterator begin() const noexcept { return iterator(scene_, Next(scene_, nullptr)); }
  iterator end() const noexcept { return iterator(scene_, nullptr); }
  bool empty() const noexcept { return begin() == end(); }

 private:
  const ::Scene *scene_ = nullptr;
};

}  // namespace detail

// A tracked object of a scene.
class Object {
 public:
  explicit Object(SceneObject *object) noexcept : object_(object) {}

  int32_t id() const noexcept { return object_->id; }
  std::optional<int32_t> group_id() const noexcept { return value<int32_t>(SCENE_PROP_GROUP_ID); }
  std::optional<SceneBox> box() const noexcept { return value<SceneBox>(SCENE_PROP_BOX); }
  std::optional<SceneVelocity> velocity() const noexcept {
    return value<SceneVelocity>(SCENE_PROP_VELOCITY);
  }
  // Present with no points once set and then cleared.
  std::optional<std::span<const ScenePoint> > polygon() const noexcept {
    return detail::get_array<ScenePoint>(object_, SCENE_PROP_POLYGON, scene_get_obj_prop);
  }
  std::optional<std::span<const SceneColor> > colors() const noexcept {
    return detail::get_array<SceneColor>(object_, SCENE_PROP_COLOR, scene_get_obj_prop);
  }

  // Candidates for what the object is, best first; present with none once set and cleared.
  std::optional<std::span<const SceneClass> > classes() const noexcept {
    return detail::get_array<SceneClass>(object_, SCENE_PROP_CLASSES, scene_get_obj_prop);
  }
  // The first candidate; empty when the object holds none.
  std::optional<SceneClass> best_class() const noexcept {
    const auto all = classes();
    if (!all || all->empty()) return std::nullopt;
    return all->front();
  }

  bool set_group_id(int32_t group) noexcept {
    return scene_set_obj_prop(object_, SCENE_PROP_GROUP_ID, &group, 1) == 0;
  }
  bool set_box(const SceneBox &box) noexcept {
    return scene_set_obj_prop(object_, SCENE_PROP_BOX, &box, 4) == 0;
  }
  bool set_velocity(const SceneVelocity &velocity) noexcept {
    return scene_set_obj_prop(object_, SCENE_PROP_VELOCITY, &velocity, 2) == 0;
  }
  bool set_polygon(std::span<const ScenePoint> points) noexcept {
    return detail::set_array(object_, SCENE_PROP_POLYGON, points, scene_set_obj_prop);
  }
  bool set_colors(std::span<const SceneColor> colors) noexcept {
    return detail::set_array(object_, SCENE_PROP_COLOR, colors, scene_set_obj_prop);
  }
  // Best first; false with the object unchanged for more than SCENE_MAX_CLASSES candidates or
  // one that make_class would refuse.
  bool set_classes(std::span<const SceneClass> classes) noexcept {
    return detail::set_array(object_, SCENE_PROP_CLASSES, classes, scene_set_obj_prop);
  }

  SceneObject *get() const noexcept { return object_; }
  friend bool operator==(const Object &, const Object &) = default;

 private:
  template <class T>
  std::optional<T> value(ScenePropId id) const noexcept {
    return detail::get_value<T>(object_, id, scene_get_obj_prop);
  }

  SceneObject *object_;
};

// A tracking event of a scene.
class Event {
 public:
  explicit Event(SceneEvent *event) noexcept : event_(event) {}

  SceneEventAction action() const noexcept { return event_->action; }
  // "delete", "split" or "merge"; empty for the unnamed action 3.
  std::string_view action_name() const noexcept {
    constexpr std::string_view kNames[] = {"delete", "split", "merge"};
    return event_->action < 3 ? kNames[event_->action] : std::string_view{};
  }
  std::optional<int32_t> object_id() const noexcept {
    return detail::get_value<int32_t>(event_, SCENE_PROP_EVENT_ID, scene_get_evt_prop);
  }
  std::optional<std::span<const int32_t> > parts() const noexcept {
    return detail::get_array<int32_t>(event_, SCENE_PROP_EVENT_PARTS, scene_get_evt_prop);
  }
  // Whether id is the event's object or one of its parts.
  bool involves(int32_t id) const noexcept { return scene_evt_contains_obj_id(event_, id) == 1; }

  bool set_object_id(int32_t id) noexcept {
    return scene_set_evt_prop(event_, SCENE_PROP_EVENT_ID, &id, 1) == 0;
  }
  bool set_parts(std::span<const int32_t> parts) noexcept {
    return detail::set_array(event_, SCENE_PROP_EVENT_PARTS, parts, scene_set_evt_prop);
  }

  SceneEvent *get() const noexcept { return event_; }
  friend bool operator==(const Event &, const Event &) = default;

 private:
  SceneEvent *event_;
};

using ObjectRange = detail::ListRange<Object, SceneObject, scene_next_object>;

// A forward range over the objects of a scene whose best candidate has a type and at least a
// likelihood, walked with scene_next_object_of_class. A type that no candidate can have (empty,
// too long, holding a NUL) gives an empty range.
class ClassRange : public std::ranges::view_base {
 public:
  class iterator {
   public:
    using value_type = Object;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;

    iterator() = default;
    iterator(const ClassRange *range, SceneObject *object) noexcept
        : scene_(range->scene_), object_(object), least_(range->least_) {
      std::copy(std::begin(range->type_), std::end(range->type_), type_);
    }
    Object operator*() const noexcept { return Object(object_); }
    iterator &operator++() noexcept {
      object_ = scene_next_object_of_class(scene_, object_, type_, least_);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator &other) const noexcept { return object_ == other.object_; }

   private:
    const ::Scene *scene_ = nullptr;
    SceneObject *object_ = nullptr;
    float least_ = 0;
    char type_[SCENE_CLASS_TYPE_MAX + 1] = {};
  };

  ClassRange() = default;
  ClassRange(const ::Scene *scene, std::string_view type, float least) noexcept
      : scene_(scene), least_(least) {
    if (type.size() <= SCENE_CLASS_TYPE_MAX && type.find('\0') == std::string_view::npos) {
      std::copy(type.begin(), type.end(), type_);
    }
  }
  iterator begin() const noexcept {
    const bool any = type_[0] != '\0';
    return iterator(this,
                    any ? scene_next_object_of_class(scene_, nullptr, type_, least_) : nullptr);
  }
  iterator end() const noexcept { return iterator(this, nullptr); }
  bool empty() const noexcept { return begin() == end(); }

 private:
  const ::Scene *scene_ = nullptr;
  float least_ = 0;
  char type_[SCENE_CLASS_TYPE_MAX + 1] = {};
};
using EventRange = detail::ListRange<Event, SceneEvent, scene_next_event>;

// One reference to a scene. A Scene always holds a scene, except after it was moved from.
class Scene {
 public:
  // A new empty scene.
  static std::optional<Scene> create(uint32_t frac_bits) noexcept {
    return adopt(scene_create(frac_bits));
  }
  // Takes over a reference that the caller holds (from scene_create, scene_deserialize, ...).
  static std::optional<Scene> adopt(::Scene *scene) noexcept {
    if (scene == nullptr) return std::nullopt;
    return Scene(scene);
  }
  // Takes a new reference to a scene that somebody else holds.
  static std::optional<Scene> share(::Scene *scene) noexcept {
    return adopt(scene != nullptr ? scene_ref(scene) : nullptr);
  }

  Scene(const Scene &other) noexcept
      : scene_(other.scene_ != nullptr ? scene_ref(other.scene_) : nullptr) {}
  Scene(Scene &&other) noexcept : scene_(std::exchange(other.scene_, nullptr)) {}
  Scene &operator=(const Scene &other) noexcept {
    Scene copy(other);
    std::swap(scene_, copy.scene_);
    return *this;
  }
  Scene &operator=(Scene &&other) noexcept {
    Scene moved(std::move(other));
    std::swap(scene_, moved.scene_);
    return *this;
  }
  ~Scene() {
    if (scene_ != nullptr) scene_unref(scene_);
  }

  ::Scene *get() const noexcept { return scene_; }
  // Hands the reference to the caller, who drops it with scene_unref; the handle is then moved
  // from.
  ::Scene *release() noexcept { return std::exchange(scene_, nullptr); }

  // An independent deep copy.
  std::optional<Scene> clone() const noexcept { return adopt(scene_copy(scene_)); }

  uint32_t frac_bits() const noexcept { return scene_->frac_bits; }
  // The real number that one of this scene's fixed-point values stands for.
  double real(int64_t fixed) const noexcept { return to_real(fixed, scene_->frac_bits); }
  // One of this scene's fixed-point values of type T for real; empty when it does not fit.
  template <class T>
  std::optional<T> fixed(double real) const noexcept {
    return to_fixed<T>(real, scene_->frac_bits);
  }

  std::optional<uint64_t> time() const noexcept { return value<uint64_t>(SCENE_PROP_TIME); }
  std::optional<int32_t> pan() const noexcept { return value<int32_t>(SCENE_PROP_PAN); }
  std::optional<int32_t> tilt() const noexcept { return value<int32_t>(SCENE_PROP_TILT); }
  std::optional<int32_t> zoom() const noexcept { return value<int32_t>(SCENE_PROP_ZOOM); }
  bool set_time(uint64_t time) noexcept {
    return scene_set_prop(scene_, SCENE_PROP_TIME, &time, 1) == 0;
  }
  bool set_pan(int32_t pan) noexcept {
    return scene_set_prop(scene_, SCENE_PROP_PAN, &pan, 1) == 0;
  }
  bool set_tilt(int32_t tilt) noexcept {
    return scene_set_prop(scene_, SCENE_PROP_TILT, &tilt, 1) == 0;
  }
  bool set_zoom(int32_t zoom) noexcept {
    return scene_set_prop(scene_, SCENE_PROP_ZOOM, &zoom, 1) == 0;
  }

  // Objects and events in list order: the one added last comes first.
  ObjectRange objects() const noexcept { return ObjectRange(scene_); }
  EventRange events() const noexcept { return EventRange(scene_); }
  // The objects whose best candidate has exactly this type and at least this likelihood, in
  // list order (scene_next_object_of_class).
  ClassRange objects_of_class(std::string_view type, float min_likelihood) const noexcept {
    return ClassRange(scene_, type, min_likelihood);
  }
  int32_t object_count() const noexcept { return scene_get_object_num(scene_); }
  int32_t event_count() const noexcept { return scene_get_event_num(scene_); }

  // Empty when id is negative or already held.
  std::optional<Object> add_object(int32_t id) noexcept {
    return view<Object>(scene_add_object(scene_, id));
  }
  std::optional<Object> find_object(int32_t id) const noexcept {
    return view<Object>(scene_find_object(scene_, id));
  }
  // Empty when action is 4 or more.
  std::optional<Event> add_event(SceneEventAction action) noexcept {
    return view<Event>(scene_add_event(scene_, action));
  }

  // The scene as one line of scene XML, fixed-point values with precision decimal places
  // (0 to 10). Empty when the scene cannot be written (see scene_serialize).
  std::optional<std::string> to_xml(uint32_t precision = 6, XmlParts parts = {}) const noexcept {
    const uint32_t flags = parts.classes ? 0u : SCENE_XML_NO_CLASSES;
    const int32_t length = scene_serialize_flags(scene_, nullptr, 0, precision, flags);
    if (length < 0) return std::nullopt;
    std::string text;
    try {
      text.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return std::nullopt;
    }
    // The string keeps room for its terminating NUL, which is where the writer puts its own.
    if (scene_serialize_flags(scene_, text.data(), static_cast<uint32_t>(length) + 1, precision,
                              flags) != length) {
      return std::nullopt;
    }
    return text;
  }

  // A scene read from scene XML text; empty (with the reader's lines on stderr) when the text is
  // not a scene or holds a NUL byte.
  static std::optional<Scene> from_xml(std::string_view text, uint32_t frac_bits) noexcept {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
      const std::string terminated(text);
      return adopt(scene_deserialize(terminated.c_str(), frac_bits));
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return std::nullopt;
    }
  }

  // The parts of an area that every object has (a box, a polygon, a velocity), and the classes:
  // what an area of this scene can hold as it is.
  AreaParts common_parts() const noexcept {
    AreaParts parts;
    for (const Object object : objects()) {
      parts.box = parts.box && object.box().has_value();
      parts.polygon = parts.polygon && object.polygon().has_value();
      parts.velocity = parts.velocity && object.velocity().has_value();
    }
    return parts;
  }

  // The scene's area, exactly as long as it is. Empty when an object lacks a property that parts
  // asks for, or the scene is too large for an area.
  std::optional<std::vector<std::byte> > to_area(AreaParts parts = {}) const noexcept {
    const uint32_t size = scene_get_size(scene_);
    if (size == 0) return std::nullopt;
    std::vector<std::byte> area;
    try {
      area.resize(size);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return std::nullopt;
    }
    const uint32_t flags =
        (parts.box ? SCENE_AREA_BOX : 0u) | (parts.polygon ? SCENE_AREA_POLYGON : 0u) |
        (parts.velocity ? SCENE_AREA_VELOCITY : 0u) | (parts.classes ? SCENE_AREA_CLASSES : 0u);
    if (scene_copy_to_area_flags(scene_, area.data(), flags) != 0) {
      return std::nullopt;
    }
    const int64_t length = scene_area_length(area.data(), area.size());
    if (length < 0) return std::nullopt;
    area.resize(static_cast<size_t>(length));
    return area;
  }

  // A scene read from the complete area at the start of bytes with scene_copy_from_area_sized,
  // so bytes that another process still writes are safe; bytes after the area are not looked
  // at. Empty when they do not hold a complete area.
  static std::optional<Scene> from_area(std::span<const std::byte> bytes) noexcept {
    return adopt(scene_copy_from_area_sized(bytes.data(), bytes.size()));
  }

 private:
  explicit Scene(::Scene *scene) noexcept : scene_(scene) {}

  template <class T>
  std::optional<T> value(ScenePropId id) const noexcept {
    return detail::get_value<T>(scene_, id, scene_get_prop);
  }
  template <class View, class Record>
  static std::optional<View> view(Record *record) noexcept {
    if (record == nullptr) return std::nullopt;
    return View(record);
  }

  ::Scene *scene_ = nullptr;
};

}  // namespace libscene

// The iterators point into the scene, not into the range object.
template <class View, class Record, Record *(*Next)(const ::Scene *, const Record *)>
inline constexpr bool
    std::ranges::enable_borrowed_range<libscene::detail::ListRange<View, Record, Next> > = true;
template <>
inline constexpr bool std::ranges::enable_borrowed_range<libscene::ClassRange> = true;

#endif  // C++20
#endif  // LIBSCENE_SCENE_HPP
