// The ONVIF reader: one pass of the parser layer's tokenizer over the caller's text, turning each
// tt:Frame into a scene as its elements arrive; no copy of the text and no tree. Lenient where
// ONVIF is extensible (unknown elements and attributes are skipped), strict where the text is
// wrong (every refusal has a reason, a code and a byte offset).
//
// The whole document is read when the reader is made, so that a text that is not well-formed is
// refused before any frame is handed out; the scenes wait in the reader, and a frame refused for
// what it holds is reported when the frames before it have been handed out.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libscene/onvif.h"
#include "onvif/onvif_names.hh"
#include "onvif/onvif_text.hh"
#include "platform/numtext/number_text.hh"
#include "platform/xmlnode/xml_tokenizer.hh"
#include "scene/handles.hh"
#include "scene/scene_classes.hh"
#include "scene/scene_internal.hh"

using namespace libscene::detail;

namespace {

// Reasons of refusal, the texts an OnvifError carries, in the order of their codes (from 1).
constexpr const char kNoText[] = "no text was given";
constexpr const char kBadArgument[] = "frac_bits above 31 or only one image dimension given";
constexpr const char kNotStream[] = "the root element is not tt:MetadataStream";
constexpr const char kNoUtcTime[] = "a tt:Frame has no UtcTime";
constexpr const char kBadUtcTime[] =
    "UtcTime is not an xs:dateTime from 1970 on within 64-bit milliseconds";
constexpr const char kNoObjectId[] = "a tt:Object has no ObjectId";
constexpr const char kBadObjectId[] = "an ObjectId is not an integer from 0 to 2147483647";
constexpr const char kDuplicateObject[] = "two tt:Object elements of a frame share an ObjectId";
constexpr const char kMissingNumber[] = "an element lacks a coordinate or colour attribute";
constexpr const char kNotANumber[] = "a number is not a finite xs:float";
constexpr const char kDoesNotFit[] = "a value does not fit its fixed-point field";
constexpr const char kBadGroupId[] = "ls:groupId is not a 32-bit integer";
constexpr const char kBadSplit[] = "a tt:Split needs one tt:from and at least one tt:to";
constexpr const char kBadMerge[] = "a tt:Merge needs at least one tt:from and one tt:to";
constexpr const char kNoPartId[] = "a part of a tt:Split or tt:Merge has no ObjectId";
constexpr const char kBadOrder[] = "ls:order is not an order of the frame's events";
constexpr const char kTooMany[] = "a frame holds more entries than a scene can";
constexpr const char kNoMemory[] = "out of memory";
constexpr const char kLateTransformation[] =
    "a tt:Transformation follows coordinates that it applies to";
constexpr const char kBadClass[] =
    "a class is not a type of 1 to 63 bytes without control characters with a likelihood from 0 "
    "to 1";
constexpr const char kTooManyClasses[] = "an object holds more than 16 classes";
static_assert(SCENE_MAX_CLASSES == 16 && SCENE_CLASS_TYPE_MAX == 63);

constexpr struct {
  const char *reason;
  OnvifErrorCode code;
} kCodes[] = {
    {kNoText, ONVIF_ERROR_NO_TEXT},
    {kBadArgument, ONVIF_ERROR_BAD_ARGUMENT},
    {kNotStream, ONVIF_ERROR_ROOT_NAME},
    {kNoUtcTime, ONVIF_ERROR_NO_UTC_TIME},
    {kBadUtcTime, ONVIF_ERROR_BAD_UTC_TIME},
    {kNoObjectId, ONVIF_ERROR_NO_OBJECT_ID},
    {kBadObjectId, ONVIF_ERROR_BAD_OBJECT_ID},
    {kDuplicateObject, ONVIF_ERROR_DUPLICATE_OBJECT},
    {kMissingNumber, ONVIF_ERROR_MISSING_NUMBER},
    {kNotANumber, ONVIF_ERROR_NOT_A_NUMBER},
    {kDoesNotFit, ONVIF_ERROR_DOES_NOT_FIT},
    {kBadGroupId, ONVIF_ERROR_BAD_GROUP_ID},
    {kBadSplit, ONVIF_ERROR_BAD_SPLIT},
    {kBadMerge, ONVIF_ERROR_BAD_MERGE},
    {kNoPartId, ONVIF_ERROR_NO_PART_ID},
    {kBadOrder, ONVIF_ERROR_BAD_ORDER},
    {kTooMany, ONVIF_ERROR_TOO_MANY},
    {kNoMemory, ONVIF_ERROR_NO_MEMORY},
    {kLateTransformation, ONVIF_ERROR_LATE_TRANSFORMATION},
    {kBadClass, ONVIF_ERROR_BAD_CLASS},
    {kTooManyClasses, ONVIF_ERROR_TOO_MANY},
};

// The colour spaces ONVIF names for tt:Frame/@Colorspace (a word) and tt:Color/@Colorspace (a
// URI).
constexpr const char kRgbColorspace[] = "http://www.onvif.org/ver10/colorspace/RGB";

enum class Space {
  kNone,
  kOnvif,
  kLibscene,
  kOther
};

Space space_of(std::string_view uri) {
  if (uri == kOnvifNamespace) return Space::kOnvif;
  if (uri == kLibsceneOnvifNamespace) return Space::kLibscene;
  return uri.empty() ? Space::kNone : Space::kOther;
}

// The namespace prefixes in scope, each with what its URI is to the reader, told once when it is
// declared. Prefixes point into the document.
class Names {
 public:
  size_t size() const { return bindings_.size(); }
  void push(std::string_view prefix, Space space) { bindings_.push_back({prefix, space}); }
  void pop(size_t size) { bindings_.resize(size); }

  // The namespace of a qualified name and its local part. Unprefixed attributes have none;
  // unprefixed elements take the default namespace.
  Space resolve(std::string_view qname, bool element, std::string_view &local) const {
    const size_t colon = qname.find(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (prefix.empty() && !element) return Space::kNone;
    for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b) {
      if (b->prefix == prefix) return b->space;
    }
    return prefix.empty() ? Space::kNone : Space::kOther;
  }

 private:
  struct Binding {
    std::string_view prefix;  // empty for the default namespace
    Space space;
  };
  std::vector<Binding> bindings_;
};

// A coordinate axis from the document's values to the scene's: scene = scale * value + offset.
struct Axis {
  double scale = 1, offset = 0;
};
struct Mapping {
  Axis x, y;
};

// The mapping after tr, which takes an element's own coordinates to those of its parent.
Mapping then(const Mapping &outer, const Mapping &tr) {
  return {{outer.x.scale * tr.x.scale, outer.x.scale * tr.x.offset + outer.x.offset},
          {outer.y.scale * tr.y.scale, outer.y.scale * tr.y.offset + outer.y.offset}};
}

// What a colour cluster's values count in.
enum class Colors {
  kYCbCr,
  kRgb,
  kOther
};

// A tt:Frame/@Colorspace ("RGB", "YCbCr"; the URIs are taken too); none is YCbCr.
Colors frame_colors(std::optional<std::string_view> text) {
  if (!text || *text == "YCbCr" || *text == kYCbCrColorspace) return Colors::kYCbCr;
  if (*text == "RGB" || *text == kRgbColorspace) return Colors::kRgb;
  return Colors::kOther;
}

// RGB to the scene's YCbCr, the full-range conversion of ITU-R BT.601 (as JPEG uses it) without
// the offset of Cb and Cr: Y = 0.299 R + 0.587 G + 0.114 B, Cb = (B - Y) / 1.772,
// Cr = (R - Y) / 1.402. The rows of the matrix, Y, Cb and Cr.
constexpr double kYRow[3] = {0.299, 0.587, 0.114};
constexpr double kCbRow[3] = {-0.299 / 1.772, -0.587 / 1.772, (1 - 0.114) / 1.772};
constexpr double kCrRow[3] = {(1 - 0.299) / 1.402, -0.587 / 1.402, -0.114 / 1.402};
constexpr const double *kRgbToYCbCr[3] = {kYRow, kCbRow, kCrRow};

// A NUL-terminated copy of a value for the text readers, on the stack when it is short.
class CText {
 public:
  explicit CText(std::string_view text) {
    if (text.size() < sizeof inline_) {
      std::memcpy(inline_, text.data(), text.size());
      inline_[text.size()] = '\0';
      text_ = inline_;
    } else {
      long_.assign(text);
      text_ = long_.c_str();
    }
  }
  const char *get() const { return text_; }

 private:
  char inline_[96];
  std::string long_;
  const char *text_;
};

// What each open element is to the reader. Elements of no interest, and everything inside
// them, are kSkip; kLeaf elements are read whole at their start tag.
enum class Kind : uint8_t {
  kSkip,
  kLeaf,
  kRoot,
  kAnalytics,
  kFrame,
  kPtzStatus,
  kPosition,
  kFrameTransformation,
  kAppearanceTransformation,
  kObject,
  kAppearance,
  kShape,
  kShapeExtension,
  kPolygon,
  kColor,
  kCluster,
  kWeight,
  kClass,
  kClassType,       // the current form: tt:Type with a Likelihood attribute
  kClassExtension,  // of the older form, holding tt:OtherTypes
  kCandidate,       // the older forms: tt:ClassCandidate, tt:OtherTypes
  kCandidateType,
  kCandidateLikelihood,
  kBehaviour,
  kBehaviourExtension,
  kObjectTree,
  kSplit,
  kMerge,
};

struct Level {
  Kind kind;
  bool child_seen;  // a child element has started
  size_t scope;     // the namespace bindings in scope before the element's own
  size_t offset;    // of its start tag
};

struct Fail {
  size_t offset;
  const char *reason;
  int32_t fit_frac_bits;
};

struct EventRead {
  SceneEventAction action;
  bool has_id;
  int32_t id;
  std::vector<int32_t> parts;
  int selves;  // the tt:from of a split, the tt:to of a merge
};

}  // namespace

struct OnvifReader {
  std::vector<Scene *> scenes;  // read, not yet handed out
  size_t next = 0;
  std::optional<Fail> fail;  // of the frame after the scenes
  int32_t fit_frac_bits = -1;

  OnvifReader() = default;
  OnvifReader(const OnvifReader &) = delete;
  OnvifReader &operator=(const OnvifReader &) = delete;
  ~OnvifReader() {
    for (size_t i = next; i < scenes.size(); ++i) scene_unref(scenes[i]);
  }
};

namespace {

// Reads the document's frames, token by token.
class DocumentReader {
 public:
  DocumentReader(OnvifReader &reader, XmlTextTokenizer &tokenizer, uint32_t frac_bits,
                 uint32_t width, uint32_t height)
      : reader_(reader), t_(tokenizer), frac_bits_(frac_bits) {
    if (width != 0) {
      // Normalized coordinates (y up) to the pixels of the image (y down).
      base_.x = {width / 2.0, width / 2.0};
      base_.y = {-(height / 2.0), height / 2.0};
    }
  }

  void start();
  void end();
  void text();
  // The refusal of the root, or of the document as a whole; empty when it holds frames.
  const std::optional<Fail> &root_fail() const { return root_fail_; }
  // The frame refused, after the scenes read.
  const std::optional<Fail> &frame_fail() const { return fail_; }

 private:
  // Refuses the frame being read: nothing more is read (the text is still checked to its end).
  bool fail(size_t offset, const char *reason, int32_t fit = -1) {
    if (!fail_) fail_ = Fail{offset, reason, fit};
    return false;
  }
  bool fail_here(const char *reason) { return fail(t_.offset(), reason); }

  Kind open(Kind parent, Space space, std::string_view local);
  void close(const Level &level);

  // Attributes of the element just started.
  std::optional<std::string_view> plain(const XmlName &name, unsigned position = 0);
  std::optional<std::string_view> ours(std::string_view local);
  bool number(const XmlName &name, unsigned position, double &out);
  bool optional_number(const XmlName &name, unsigned position, double &out);
  bool fixed(size_t offset, double value, int64_t lo, int64_t hi, int64_t &out, double base = 0);
  template <class T>
  bool fixed_as(size_t offset, double value, T &out) {
    int64_t raw;
    if (!fixed(offset, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), raw))
      return false;
    out = static_cast<T>(raw);
    return true;
  }
  template <class T>
  bool set_array(size_t offset, ScenePropId id, const std::vector<T> &items);

  bool begin_frame();
  void end_frame();
  bool translate_or_scale(std::string_view local, Mapping &tr);
  bool pan_tilt_zoom(std::string_view local);
  bool begin_object();
  bool bounding_box();
  bool point();
  bool cluster_color();
  bool covariance();
  bool deviation();
  bool velocity();
  bool end_cluster(size_t offset);
  bool end_weight(size_t offset);
  bool likelihood(std::string_view text, size_t offset, float &out);
  bool add_class(size_t offset);
  bool delete_event();
  bool side(std::string_view local);
  bool end_object_tree(size_t offset);

  // Ids: an ObjectId as written, or the id that a UUID stands for in this document.
  bool read_id(std::optional<std::string_view> text, int32_t &out);
  std::optional<int32_t> uuid_id(std::string_view uuid, std::optional<int32_t> object_id);
  bool object_or_uuid(bool &has_id, int32_t &id);

  OnvifReader &reader_;
  XmlTextTokenizer &t_;
  const uint32_t frac_bits_;
  Names names_;
  std::vector<Level> levels_;
  Mapping base_;
  std::optional<Fail> root_fail_;
  std::optional<Fail> fail_;

  // The frame being read.
  SceneOwner scene_;
  Mapping frame_mapping_;
  Colors frame_colors_ = Colors::kYCbCr;
  bool objects_seen_ = false;
  std::string holds_;  // ls:holds of the PTZ status
  bool holds_given_ = false;
  std::unordered_set<int32_t> frame_ids_;  // of the objects read so far
  // The object being read, its appearance and the element being read inside it.
  SceneObject *object_ = nullptr;
  Mapping mapping_;            // the appearance's
  Mapping transformation_;     // the tt:Transformation being read
  bool shape_seen_ = false;    // in the appearance
  bool color_seen_ = false;    // a tt:Color in the appearance
  bool box_wanted_ = true;     // the shape's box is one of the scene
  bool polygon_read_ = false;  // the shape's first polygon was read
  std::vector<ScenePoint> points_;
  std::vector<SceneColor> colors_;
  // The colour cluster being read.
  SceneColor entry_{};
  bool have_color_ = false, other_space_ = false, have_dev_ = false;
  double dev_[3] = {0, 0, 0};
  // The character data of the element being read (a weight, a class type or likelihood).
  std::string chars_;
  // The classes of the appearance, and the candidate being read.
  bool class_seen_ = false;
  std::vector<SceneClass> classes_;
  std::string class_type_;
  float class_likelihood_ = 1;
  // The object tree being read.
  std::vector<EventRead> events_;
  std::string order_;
  bool order_given_ = false;

  // Across the document: the ids UUIDs stand for, and the ObjectIds written.
  std::unordered_map<std::string, int32_t> uuids_;
  std::unordered_set<int32_t> numeric_ids_;
  int32_t next_uuid_id_ = INT32_MAX;
};

// The names compared with a tokenizer's names, with the positions at which our writer puts them.
const XmlName kUtcTimeName = make_xml_name("UtcTime");
const XmlName kColorspaceName = make_xml_name("Colorspace");
const XmlName kObjectIdName = make_xml_name("ObjectId");
const XmlName kUuidName = make_xml_name("UUID");
const XmlName kXName = make_xml_name("x"), kYName = make_xml_name("y");
const XmlName kLeftName = make_xml_name("left"), kTopName = make_xml_name("top");
const XmlName kRightName = make_xml_name("right"), kBottomName = make_xml_name("bottom");
const XmlName kUpperXName = make_xml_name("X"), kUpperYName = make_xml_name("Y");
const XmlName kUpperZName = make_xml_name("Z");
const XmlName kXXName = make_xml_name("XX"), kYYName = make_xml_name("YY");
const XmlName kZZName = make_xml_name("ZZ"), kXYName = make_xml_name("XY");
const XmlName kXZName = make_xml_name("XZ"), kYZName = make_xml_name("YZ");
const XmlName kCbName = make_xml_name("cb"), kCrName = make_xml_name("cr");
const XmlName kLikelihoodName = make_xml_name("Likelihood");

std::optional<std::string_view> DocumentReader::plain(const XmlName &name, unsigned position) {
  const int i = t_.find_attribute(name, position);
  std::string_view value;
  if (i < 0) return std::nullopt;
  if (!t_.attribute_value(static_cast<unsigned>(i), &value)) {
    fail_here(kNoMemory);
    return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> DocumentReader::ours(std::string_view local) {
  for (unsigned i = 0; i < t_.attribute_count(); ++i) {
    std::string_view found;
    if (names_.resolve(t_.attribute_name(i), false, found) != Space::kLibscene || found != local)
      continue;
    std::string_view value;
    if (!t_.attribute_value(i, &value)) {
      fail_here(kNoMemory);
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

bool DocumentReader::optional_number(const XmlName &name, unsigned position, double &out) {
  const std::optional<std::string_view> text = plain(name, position);
  if (fail_) return false;
  if (!text) return true;
  const std::optional<double> value = read_number(CText(*text).get());
  if (!value) return fail_here(kNotANumber);
  out = *value;
  return true;
}

bool DocumentReader::number(const XmlName &name, unsigned position, double &out) {
  if (t_.find_attribute(name, position) < 0) return fail_here(kMissingNumber);
  return optional_number(name, position, out);
}

// The most fraction bits below below with which value (a field's bounds moved by base, as a
// width is bounded by its left edge) rounds into lo to hi; -1 for none.
int32_t fitting_frac_bits(double value, int64_t lo, int64_t hi, double base, int below) {
  for (int f = below - 1; f >= 0; --f) {
    const double scaled = std::round(std::ldexp(value, f));
    const double moved = std::round(std::ldexp(base, f));
    if (scaled >= static_cast<double>(lo) + moved && scaled <= static_cast<double>(hi) + moved)
      return f;
  }
  return -1;
}

// value times 2^F, rounded to nearest with halves away from zero, within lo to hi moved by base
// taken the same way (a width is bounded by its left edge). An exact decimal of a fixed-point value
// reads as that value exactly (every such value is a double), so what the writer wrote comes back
// unchanged.
bool DocumentReader::fixed(size_t offset, double value, int64_t lo, int64_t hi, int64_t &out,
                           double base) {
  const double scaled = std::round(std::ldexp(value, static_cast<int>(frac_bits_)));
  const double steps = std::round(std::ldexp(base, static_cast<int>(frac_bits_)));
  if (!(scaled >= static_cast<double>(lo) + steps && scaled <= static_cast<double>(hi) + steps)) {
    return fail(offset, kDoesNotFit,
                fitting_frac_bits(value, lo, hi, base, static_cast<int>(frac_bits_)));
  }
  out = static_cast<int64_t>(scaled);
  return true;
}

template <class T>
bool DocumentReader::set_array(size_t offset, ScenePropId id, const std::vector<T> &items) {
  if (items.size() > static_cast<size_t>(INT32_MAX / sizeof(T))) return fail(offset, kTooMany);
  if (items.empty()) {
    // Present without entries, as a set and a release of one entry leave it.
    T none{};
    if constexpr (std::is_same_v<T, SceneClass>) none.type[0] = '?';
    scene_set_obj_prop(object_, id, &none, 1);
    scene_set_obj_prop(object_, id, &none, 0);
  } else {
    scene_set_obj_prop(object_, id, items.data(), static_cast<int32_t>(items.size()));
  }
  return true;
}

void DocumentReader::start() {
  Level level{Kind::kSkip, false, names_.size(), t_.offset()};
  for (unsigned i = 0; i < t_.attribute_count(); ++i) {
    const std::string_view name = t_.attribute_name(i);
    if (name != "xmlns" && !name.starts_with("xmlns:")) continue;
    std::string_view uri;
    if (!t_.attribute_value(i, &uri)) {
      fail_here(kNoMemory);
      uri = {};
    }
    names_.push(name.size() > 5 ? name.substr(6) : std::string_view(), space_of(uri));
  }
  std::string_view local;
  const Space space = names_.resolve(t_.name(), true, local);
  if (levels_.empty()) {
    if (space == Space::kOnvif && local == "MetadataStream") {
      level.kind = Kind::kRoot;
    } else {
      root_fail_ = Fail{level.offset, kNotStream, -1};
    }
  } else {
    Level &parent = levels_.back();
    parent.child_seen = true;
    if (parent.kind > Kind::kLeaf && !fail_) level.kind = open(parent.kind, space, local);
  }
  levels_.push_back(level);
}

void DocumentReader::end() {
  const Level level = levels_.back();
  levels_.pop_back();
  if (level.kind > Kind::kLeaf && !fail_) close(level);
  names_.pop(level.scope);
}

// The character data before an element's first child, of the elements read as text.
void DocumentReader::text() {
  const Level &level = levels_.back();
  const bool wanted = level.kind == Kind::kWeight || level.kind == Kind::kClassType ||
                      level.kind == Kind::kCandidateType ||
                      level.kind == Kind::kCandidateLikelihood;
  if (!wanted || level.child_seen || fail_) return;
  std::string_view value;
  if (!t_.text_value(&value)) return void(fail_here(kNoMemory));
  chars_.append(value);
}

Kind DocumentReader::open(Kind parent, Space space, std::string_view local) {
  const bool onvif = space == Space::kOnvif, mine = space == Space::kLibscene;
  switch (parent) {
    case Kind::kRoot: return onvif && local == "VideoAnalytics" ? Kind::kAnalytics : Kind::kSkip;
    case Kind::kAnalytics:
      if (!onvif || local != "Frame") return Kind::kSkip;
      return begin_frame() ? Kind::kFrame : Kind::kSkip;
    case Kind::kFrame:
      if (!onvif) return Kind::kSkip;
      if (local == "PTZStatus") {
        // With one of pan and tilt only, our writer says which one the PanTilt holds.
        const std::optional<std::string_view> holds = ours("holds");
        holds_given_ = holds.has_value();
        holds_.assign(holds.value_or(""));
        return Kind::kPtzStatus;
      }
      if (local == "Transformation") {
        // The frame's transformation applies to every object; a reader in one pass cannot
        // apply it to those it has read already.
        if (objects_seen_) return fail_here(kLateTransformation), Kind::kSkip;
        transformation_ = {};
        return Kind::kFrameTransformation;
      }
      if (local == "Object") return begin_object() ? Kind::kObject : Kind::kSkip;
      if (local == "ObjectTree") {
        events_.clear();
        const std::optional<std::string_view> order = ours("order");
        order_given_ = order.has_value();
        order_.assign(order.value_or(""));
        return Kind::kObjectTree;
      }
      return Kind::kSkip;
    case Kind::kPtzStatus: return onvif && local == "Position" ? Kind::kPosition : Kind::kSkip;
    case Kind::kPosition:
      if (onvif && (local == "PanTilt" || local == "Zoom")) pan_tilt_zoom(local);
      return Kind::kLeaf;
    case Kind::kFrameTransformation:
    case Kind::kAppearanceTransformation:
      if (onvif) translate_or_scale(local, transformation_);
      return Kind::kLeaf;
    case Kind::kObject:
      if (onvif && local == "Appearance") {
        mapping_ = frame_mapping_;
        shape_seen_ = color_seen_ = class_seen_ = false;
        colors_.clear();
        classes_.clear();
        return Kind::kAppearance;
      }
      return onvif && local == "Behaviour" ? Kind::kBehaviour : Kind::kSkip;
    case Kind::kAppearance:
      if (!onvif) return Kind::kSkip;
      if (local == "Transformation") {
        // The appearance's transformation takes its coordinates to the frame's.
        if (shape_seen_) return fail_here(kLateTransformation), Kind::kSkip;
        transformation_ = {};
        return Kind::kAppearanceTransformation;
      }
      if (local == "Shape") {
        shape_seen_ = true;
        const std::optional<std::string_view> box = ours("box");
        box_wanted_ = !box || *box != "false";
        polygon_read_ = false;
        return Kind::kShape;
      }
      if (local == "Color") {
        color_seen_ = true;
        return Kind::kColor;
      }
      if (local == "Class") {
        class_seen_ = true;
        return Kind::kClass;
      }
      return Kind::kSkip;
    case Kind::kClass:
      if (!onvif) return Kind::kSkip;
      if (local == "Type") {
        // Without a Likelihood, the type is taken as certain.
        class_likelihood_ = 1;
        const std::optional<std::string_view> text = plain(kLikelihoodName);
        if (fail_ || (text && !likelihood(*text, t_.offset(), class_likelihood_)))
          return Kind::kSkip;
        chars_.clear();
        return Kind::kClassType;
      }
      if (local == "ClassCandidate") {
        class_type_.clear();
        class_likelihood_ = 1;
        return Kind::kCandidate;
      }
      return local == "Extension" ? Kind::kClassExtension : Kind::kSkip;
    case Kind::kClassExtension:
      if (!onvif || local != "OtherTypes") return Kind::kSkip;
      class_type_.clear();
      class_likelihood_ = 1;
      return Kind::kCandidate;
    case Kind::kCandidate:
      if (!onvif || (local != "Type" && local != "Likelihood")) return Kind::kSkip;
      chars_.clear();
      return local == "Type" ? Kind::kCandidateType : Kind::kCandidateLikelihood;
    case Kind::kShape:
      if (onvif && local == "BoundingBox" && box_wanted_) return bounding_box(), Kind::kLeaf;
      if (onvif && local == "Polygon" && !polygon_read_) {
        // The scene holds one polygon: the first one counts.
        polygon_read_ = true;
        points_.clear();
        return Kind::kPolygon;
      }
      return onvif && local == "Extension" ? Kind::kShapeExtension : Kind::kSkip;
    case Kind::kShapeExtension:
      if (mine && local == "Polygon" && !polygon_read_) {
        polygon_read_ = true;
        points_.clear();
        return Kind::kPolygon;
      }
      return Kind::kSkip;
    case Kind::kPolygon:
      if ((onvif || mine) && local == "Point") point();
      return Kind::kLeaf;
    case Kind::kColor:
      if (!onvif || local != "ColorCluster") return Kind::kSkip;
      entry_ = {};
      have_color_ = other_space_ = have_dev_ = false;
      dev_[0] = dev_[1] = dev_[2] = 0;
      return Kind::kCluster;
    case Kind::kCluster:
      if (onvif && local == "Color") cluster_color();
      if (onvif && local == "Covariance") covariance();
      if (mine && local == "Deviation") deviation();
      if (onvif && local == "Weight") {
        chars_.clear();
        return Kind::kWeight;
      }
      return Kind::kLeaf;
    case Kind::kBehaviour:
      return onvif && local == "Extension" ? Kind::kBehaviourExtension : Kind::kSkip;
    case Kind::kBehaviourExtension:
      if (mine && local == "Velocity") velocity();
      return Kind::kLeaf;
    case Kind::kObjectTree:
      if (onvif && local == "Delete") return delete_event(), Kind::kLeaf;
      if (onvif && (local == "Split" || local == "Merge")) {
        const bool split = local == "Split";
        events_.push_back({split ? SCENE_ACTION_SPLIT : SCENE_ACTION_MERGE, false, 0, {}, 0});
        return split ? Kind::kSplit : Kind::kMerge;
      }
      return Kind::kSkip;
    case Kind::kSplit:
    case Kind::kMerge:
      if (onvif && (local == "from" || local == "to")) side(local);
      return Kind::kLeaf;
    default: return Kind::kSkip;
  }
}

void DocumentReader::close(const Level &level) {
  switch (level.kind) {
    case Kind::kFrame: end_frame(); break;
    case Kind::kFrameTransformation: frame_mapping_ = then(base_, transformation_); break;
    case Kind::kAppearanceTransformation: mapping_ = then(mapping_, transformation_); break;
    case Kind::kAppearance:
      if (color_seen_ && !set_array(level.offset, SCENE_PROP_COLOR, colors_)) break;
      if (class_seen_) set_array(level.offset, SCENE_PROP_CLASSES, classes_);
      break;
    case Kind::kClassType:
      class_type_ = chars_;
      add_class(level.offset);
      break;
    case Kind::kCandidateType: class_type_ = chars_; break;
    case Kind::kCandidateLikelihood: likelihood(chars_, level.offset, class_likelihood_); break;
    case Kind::kCandidate: add_class(level.offset); break;
    case Kind::kPolygon: set_array(level.offset, SCENE_PROP_POLYGON, points_); break;
    case Kind::kCluster: end_cluster(level.offset); break;
    case Kind::kWeight: end_weight(level.offset); break;
    case Kind::kSplit:
    case Kind::kMerge: {
      const EventRead &event = events_.back();
      if (event.selves != 1 || event.parts.empty())
        fail(level.offset, level.kind == Kind::kSplit ? kBadSplit : kBadMerge);
      break;
    }
    case Kind::kObjectTree: end_object_tree(level.offset); break;
    default: break;
  }
}

bool DocumentReader::begin_frame() {
  const std::optional<std::string_view> time_text = plain(kUtcTimeName);
  if (fail_) return false;
  if (!time_text) return fail_here(kNoUtcTime);
  const std::optional<uint64_t> time = read_utc_time(CText(*time_text).get());
  if (!time) return fail_here(kBadUtcTime);
  scene_.reset(scene_create(frac_bits_));
  if (scene_ == nullptr) return fail_here(kNoMemory);
  scene_set_prop(scene_.get(), SCENE_PROP_TIME, &*time, 1);
  frame_colors_ = frame_colors(plain(kColorspaceName));
  frame_mapping_ = base_;
  objects_seen_ = false;
  holds_given_ = false;
  frame_ids_.clear();
  return !fail_;
}

void DocumentReader::end_frame() {
  // Objects were appended in document order; the list is turned once, as if each had been put
  // in front with scene_add_object.
  reverse_list(scene_->first_object, scene_->last_object);
  reader_.scenes.push_back(scene_.release());
}

bool DocumentReader::translate_or_scale(std::string_view local, Mapping &tr) {
  if (local == "Translate")
    return optional_number(kXName, 0, tr.x.offset) && optional_number(kYName, 1, tr.y.offset);
  if (local == "Scale")
    return optional_number(kXName, 0, tr.x.scale) && optional_number(kYName, 1, tr.y.scale);
  return true;
}

bool DocumentReader::pan_tilt_zoom(std::string_view local) {
  double x = 0, y = 0;
  int32_t value;
  const size_t at = t_.offset();
  if (local == "Zoom") {
    if (!number(kXName, 0, x) || !fixed_as(at, x, value)) return false;
    scene_set_prop(scene_.get(), SCENE_PROP_ZOOM, &value, 1);
    return true;
  }
  if (!number(kXName, 0, x) || !number(kYName, 1, y)) return false;
  const bool pan = !holds_given_ || holds_.find("pan") != std::string::npos;
  const bool tilt = !holds_given_ || holds_.find("tilt") != std::string::npos;
  if (pan) {
    if (!fixed_as(at, x, value)) return false;
    scene_set_prop(scene_.get(), SCENE_PROP_PAN, &value, 1);
  }
  if (tilt) {
    if (!fixed_as(at, y, value)) return false;
    scene_set_prop(scene_.get(), SCENE_PROP_TILT, &value, 1);
  }
  return true;
}

bool DocumentReader::read_id(std::optional<std::string_view> text, int32_t &out) {
  const std::optional<int32_t> id = read_integer(CText(*text).get());
  if (!id) return fail_here(kBadObjectId);
  numeric_ids_.insert(*id);
  out = *id;
  return true;
}

// The id a UUID stands for in this document: the ObjectId it was first seen with, or else one of
// its own, counted down from 2^31 - 1 in the order in which such UUIDs first appear, past every
// ObjectId read before. UUIDs compare without case and without white space around them. Empty
// when the ids are used up.
std::optional<int32_t> DocumentReader::uuid_id(std::string_view uuid,
                                               std::optional<int32_t> object_id) {
  std::string key(uuid);
  for (char &c : key) c = g_ascii_tolower(c);
  const auto found = uuids_.find(key);
  if (found != uuids_.end()) return object_id ? object_id : found->second;
  int32_t id;
  if (object_id) {
    id = *object_id;
  } else {
    while (next_uuid_id_ >= 0 && numeric_ids_.count(next_uuid_id_) != 0) --next_uuid_id_;
    if (next_uuid_id_ < 0) return std::nullopt;
    id = next_uuid_id_--;
  }
  uuids_.emplace(std::move(key), id);
  return id;
}

// The ObjectId of the element just started, or the id its UUID stands for; has_id false for
// neither.
bool DocumentReader::object_or_uuid(bool &has_id, int32_t &id) {
  has_id = false;
  const std::optional<std::string_view> text = plain(kObjectIdName);
  if (fail_) return false;
  std::optional<int32_t> object_id;
  if (text) {
    if (!read_id(text, id)) return false;
    object_id = id;
  }
  std::string_view uuid = plain(kUuidName, 1).value_or("");
  if (fail_) return false;
  while (!uuid.empty() && is_xml_space(uuid.front())) uuid.remove_prefix(1);
  while (!uuid.empty() && is_xml_space(uuid.back())) uuid.remove_suffix(1);
  std::optional<int32_t> result = object_id;
  if (!uuid.empty()) {
    result = uuid_id(uuid, object_id);
    if (!result) return fail_here(kTooMany);
  }
  has_id = result.has_value();
  if (has_id) id = *result;
  return true;
}

bool DocumentReader::begin_object() {
  objects_seen_ = true;
  bool has_id = false;
  int32_t id = 0;
  if (!object_or_uuid(has_id, id)) return false;
  if (!has_id) return fail_here(kNoObjectId);
  if (id < 0) return fail_here(kBadObjectId);
  if (!frame_ids_.insert(id).second) return fail_here(kDuplicateObject);
  if (scene_->object_count == INT32_MAX) return fail_here(kTooMany);
  object_ = append_object(scene_.get(), id);
  const std::optional<std::string_view> group = ours("groupId");
  if (fail_) return false;
  if (group) {
    const std::optional<int32_t> value = read_integer(CText(*group).get());
    if (!value) return fail_here(kBadGroupId);
    scene_set_obj_prop(object_, SCENE_PROP_GROUP_ID, &*value, 1);
  }
  return true;
}

bool DocumentReader::bounding_box() {
  // The scene's box is a corner and a size: x and y from left and top, width and height the
  // differences to right and bottom, each within 16 bits.
  const Mapping &m = mapping_;
  const size_t at = t_.offset();
  double l = 0, t = 0, r = 0, b = 0;
  int64_t left, top, right, bottom;
  if (!number(kLeftName, 0, l) || !number(kTopName, 1, t) || !number(kRightName, 2, r) ||
      !number(kBottomName, 3, b))
    return false;
  const double x0 = m.x.scale * l + m.x.offset, y0 = m.y.scale * t + m.y.offset;
  if (!fixed(at, x0, INT16_MIN, INT16_MAX, left) || !fixed(at, y0, INT16_MIN, INT16_MAX, top) ||
      !fixed(at, m.x.scale * r + m.x.offset, INT16_MIN, INT16_MAX, right, x0) ||
      !fixed(at, m.y.scale * b + m.y.offset, INT16_MIN, INT16_MAX, bottom, y0))
    return false;
  const SceneBox out{static_cast<int16_t>(left), static_cast<int16_t>(top),
                     static_cast<int16_t>(right - left), static_cast<int16_t>(bottom - top)};
  scene_set_obj_prop(object_, SCENE_PROP_BOX, &out, 4);
  return true;
}

bool DocumentReader::point() {
  const Mapping &m = mapping_;
  const size_t at = t_.offset();
  double x = 0, y = 0;
  ScenePoint p;
  if (!number(kXName, 0, x) || !number(kYName, 1, y) ||
      !fixed_as(at, m.x.scale * x + m.x.offset, p.x) ||
      !fixed_as(at, m.y.scale * y + m.y.offset, p.y))
    return false;
  points_.push_back(p);
  return true;
}

// The colour space of a tt:Color or tt:Covariance: its own Colorspace, or the frame's.
Colors space_of_colors(std::optional<std::string_view> uri, Colors frame) {
  if (!uri) return frame;
  if (*uri == kYCbCrColorspace) return Colors::kYCbCr;
  return *uri == kRgbColorspace ? Colors::kRgb : Colors::kOther;
}

bool DocumentReader::cluster_color() {
  const size_t at = t_.offset();
  double v[3] = {0, 0, 0};
  if (!number(kUpperXName, 0, v[0]) || !number(kUpperYName, 1, v[1]) ||
      !number(kUpperZName, 2, v[2]))
    return false;
  const Colors space = space_of_colors(plain(kColorspaceName, 3), frame_colors_);
  have_color_ = true;
  // Colours of other spaces (CIELUV, HSV and the like) have no place in the scene.
  other_space_ = space == Colors::kOther;
  if (other_space_) return !fail_;
  double c[3] = {v[0], v[1], v[2]};
  if (space == Colors::kRgb) {
    for (int i = 0; i < 3; ++i) {
      const double *row = kRgbToYCbCr[i];
      c[i] = row[0] * v[0] + row[1] * v[1] + row[2] * v[2];
    }
  }
  return fixed_as(at, c[0], entry_.y) && fixed_as(at, c[1], entry_.cb) &&
         fixed_as(at, c[2], entry_.cr);
}

bool DocumentReader::covariance() {
  double v[3][3] = {};
  if (!number(kXXName, 0, v[0][0]) || !number(kYYName, 1, v[1][1]) || !number(kZZName, 2, v[2][2]))
    return false;
  for (int i = 0; i < 3; ++i) {
    if (v[i][i] < 0) return fail_here(kNotANumber);
  }
  const Colors space = space_of_colors(plain(kColorspaceName, 3), frame_colors_);
  if (fail_) return false;
  if (space == Colors::kOther) return true;
  double variance[3] = {v[0][0], v[1][1], v[2][2]};
  if (space == Colors::kRgb) {
    // The variances of Y, Cb and Cr: row * C * row for the symmetric RGB covariance C, whose
    // entries off the diagonal are 0 when not given.
    if (!optional_number(kXYName, 3, v[0][1]) || !optional_number(kXZName, 4, v[0][2]) ||
        !optional_number(kYZName, 5, v[1][2]))
      return false;
    v[1][0] = v[0][1];
    v[2][0] = v[0][2];
    v[2][1] = v[1][2];
    for (int k = 0; k < 3; ++k) {
      const double *row = kRgbToYCbCr[k];
      double sum = 0, size = 0;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          sum += row[i] * v[i][j] * row[j];
          size += std::fabs(row[i] * v[i][j] * row[j]);
        }
      }
      // Below 0 beyond rounding: no covariance matrix.
      if (sum < -1e-9 * size) return fail_here(kNotANumber);
      variance[k] = std::max(sum, 0.0);
    }
  }
  for (int i = 0; i < 3; ++i) dev_[i] = std::sqrt(variance[i]);
  have_dev_ = true;
  return true;
}

bool DocumentReader::deviation() {
  have_dev_ =
      number(kYName, 0, dev_[0]) && number(kCbName, 1, dev_[1]) && number(kCrName, 2, dev_[2]);
  return have_dev_;
}

bool DocumentReader::end_cluster(size_t offset) {
  if (!have_color_ || other_space_) return true;
  if (have_dev_ &&
      !(fixed_as(offset, dev_[0], entry_.y_dev) && fixed_as(offset, dev_[1], entry_.cb_dev) &&
        fixed_as(offset, dev_[2], entry_.cr_dev)))
    return false;
  colors_.push_back(entry_);
  return true;
}

bool DocumentReader::end_weight(size_t offset) {
  const std::optional<double> weight = read_number(chars_.c_str());
  if (!weight) return fail(offset, kNotANumber);
  return fixed_as(offset, *weight, entry_.coverage);
}

// A likelihood as the float nearest its text; whether it lies in 0 to 1 is the candidate's test.
bool DocumentReader::likelihood(std::string_view text, size_t offset, float &out) {
  const std::optional<float> value = read_float(CText(text).get());
  if (!value) return fail(offset, kNotANumber);
  out = *value;
  return true;
}

// The candidate read (class_type_, class_likelihood_), after those before it.
bool DocumentReader::add_class(size_t offset) {
  if (classes_.size() == SCENE_MAX_CLASSES) return fail(offset, kTooManyClasses);
  SceneClass candidate{};
  if (class_type_.size() > SCENE_CLASS_TYPE_MAX) return fail(offset, kBadClass);
  std::memcpy(candidate.type, class_type_.data(), class_type_.size());
  candidate.likelihood = class_likelihood_;
  if (!class_acceptable(candidate)) return fail(offset, kBadClass);
  classes_.push_back(candidate);
  return true;
}

bool DocumentReader::velocity() {
  // A velocity is a difference of positions: it takes the frame's scale, not its offset.
  const Mapping &m = frame_mapping_;
  const size_t at = t_.offset();
  double x = 0, y = 0;
  SceneVelocity v;
  if (!number(kXName, 0, x) || !number(kYName, 1, y) || !fixed_as(at, m.x.scale * x, v.x) ||
      !fixed_as(at, m.y.scale * y, v.y))
    return false;
  scene_set_obj_prop(object_, SCENE_PROP_VELOCITY, &v, 2);
  return true;
}

bool DocumentReader::delete_event() {
  EventRead event{SCENE_ACTION_DELETE, false, 0, {}, 0};
  if (!object_or_uuid(event.has_id, event.id)) return false;
  events_.push_back(std::move(event));
  return true;
}

// A tt:from or tt:to: a split goes from the event's object to its parts, a merge from its parts
// to it.
bool DocumentReader::side(std::string_view local) {
  EventRead &event = events_.back();
  const bool self = (local == "from") == (event.action == SCENE_ACTION_SPLIT);
  bool has_id = false;
  int32_t id = 0;
  if (!object_or_uuid(has_id, id)) return false;
  if (self) {
    ++event.selves;
    if (has_id) {
      event.has_id = true;
      event.id = id;
    }
    return true;
  }
  if (!has_id) return fail_here(kNoPartId);
  event.parts.push_back(id);
  return true;
}

bool DocumentReader::end_object_tree(size_t offset) {
  // Our writer's order: each element's place counted from the scene's last event.
  std::vector<size_t> place(events_.size());
  for (size_t i = 0; i < place.size(); ++i) place[i] = i;
  if (order_given_) {
    std::vector<bool> taken(events_.size(), false);
    const char *p = order_.c_str();
    for (size_t i = 0; i < events_.size(); ++i) {
      char *end;
      while (*p == ' ') ++p;
      if (*p < '0' || *p > '9') return fail(offset, kBadOrder);
      const unsigned long long value = std::strtoull(p, &end, 10);
      if (value >= events_.size() || taken[value]) return fail(offset, kBadOrder);
      taken[value] = true;
      place[i] = static_cast<size_t>(value);
      p = end;
    }
    while (*p == ' ') ++p;
    if (*p != '\0') return fail(offset, kBadOrder);
  }
  std::vector<const EventRead *> in_order(events_.size());
  for (size_t i = 0; i < events_.size(); ++i) in_order[place[i]] = &events_[i];
  for (const EventRead *event : in_order) {
    SceneEvent *e = scene_add_event(scene_.get(), event->action);
    if (e == nullptr) return fail(offset, kTooMany);
    if (event->has_id) scene_set_evt_prop(e, SCENE_PROP_EVENT_ID, &event->id, 1);
    if (event->parts.size() > static_cast<size_t>(INT32_MAX / sizeof(int32_t)))
      return fail(offset, kTooMany);
    if (!event->parts.empty()) {
      scene_set_evt_prop(e, SCENE_PROP_EVENT_PARTS, event->parts.data(),
                         static_cast<int32_t>(event->parts.size()));
    }
  }
  return true;
}

void set_error(OnvifError *error, size_t offset, const char *reason) {
  if (error != nullptr) *error = {offset, reason};
}

struct ReaderDeleter {
  void operator()(OnvifReader *reader) const { onvif_reader_free(reader); }
};

OnvifReader *create(const char *text, size_t length, uint32_t frac_bits, uint32_t width,
                    uint32_t height, OnvifError *error) {
  if (text == nullptr) return set_error(error, 0, kNoText), nullptr;
  if (frac_bits > 31 || (width == 0) != (height == 0))
    return set_error(error, 0, kBadArgument), nullptr;
  std::unique_ptr<OnvifReader, ReaderDeleter> reader(new OnvifReader);
  // The tokenizer holds its open elements inline: a few kilobytes, kept off the stack.
  const std::unique_ptr<XmlTextTokenizer> tokenizer(new XmlTextTokenizer(text, length));
  DocumentReader document(*reader, *tokenizer, frac_bits, width, height);
  for (;;) {
    switch (tokenizer->next()) {
      case XmlTextTokenizer::kStart: document.start(); continue;
      case XmlTextTokenizer::kEnd: document.end(); continue;
      case XmlTextTokenizer::kText: document.text(); continue;
      case XmlTextTokenizer::kRefused:
        return set_error(error, tokenizer->refusal_offset(),
                         xml_refusal_text(tokenizer->refusal())),
               nullptr;
      case XmlTextTokenizer::kDone: break;
    }
    break;
  }
  if (const std::optional<Fail> &fail = document.root_fail()) {
    return set_error(error, fail->offset, fail->reason), nullptr;
  }
  reader->fail = document.frame_fail();
  return reader.release();
}

int32_t next(OnvifReader *reader, Scene **out, OnvifError *error) {
  if (reader == nullptr || out == nullptr) return -1;
  if (reader->next < reader->scenes.size()) {
    *out = reader->scenes[reader->next++];
    return 1;
  }
  if (!reader->fail) return 0;
  // Refused once; the reader then stays at its end.
  set_error(error, reader->fail->offset, reader->fail->reason);
  reader->fit_frac_bits = reader->fail->fit_frac_bits;
  reader->fail.reset();
  return -1;
}

}  // namespace

extern "C" OnvifReader *onvif_reader_create(const char *text, size_t length, uint32_t frac_bits,
                                            uint32_t image_width, uint32_t image_height,
                                            OnvifError *error) noexcept {
  try {
    return create(text, length, frac_bits, image_width, image_height, error);
  } catch (...) {  // memory for the scenes' list, the names in scope or the ids
    set_error(error, 0, kNoMemory);
    return nullptr;
  }
}

extern "C" int32_t onvif_reader_next(OnvifReader *reader, Scene **scene,
                                     OnvifError *error) noexcept {
  return next(reader, scene, error);
}

extern "C" int32_t onvif_reader_fit_frac_bits(const OnvifReader *reader) noexcept {
  return reader != nullptr ? reader->fit_frac_bits : -1;
}

extern "C" int32_t onvif_error_code(const OnvifError *error) noexcept {
  if (error == nullptr || error->reason == nullptr) return -1;
  for (const auto &entry : kCodes) {
    if (error->reason == entry.reason) return entry.code;
  }
  // The XML layer's reasons: the document is no well-formed XML, or memory ran out.
  for (auto r = static_cast<uint8_t>(XmlRefusal::kNoText);
       r <= static_cast<uint8_t>(XmlRefusal::kOutOfMemory); ++r) {
    const auto refusal = static_cast<XmlRefusal>(r);
    if (error->reason == xml_refusal_text(refusal))
      return refusal == XmlRefusal::kOutOfMemory ? ONVIF_ERROR_NO_MEMORY
                                                 : ONVIF_ERROR_NOT_WELL_FORMED;
  }
  return -1;
}

extern "C" void onvif_reader_free(OnvifReader *reader) noexcept { delete reader; }
