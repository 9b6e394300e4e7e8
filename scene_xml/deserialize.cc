// The scene deserializer: reads a scene XML document in one pass of the parser layer's tokenizer
// over the caller's text, checking it and building the new scene as the elements arrive; no copy
// of the text and no tree. Every problem is one line on stderr, followed by one line for each
// enclosing step that fails with it; the document is then refused whole.
//
// The lines are those of a reader that first parses the whole document and then walks its tree
// from the root, checking each element's children before it reads them: a document that is not
// well-formed anywhere gives only the parse-failure line; a root with other than one child gives
// the count line even when the frame was already wrong. So the first fault is held, with the
// position of its lines in that walk, while the rest of the text is still checked; only empty
// polygons write a line and go on, and those lines are held as a count. Nothing is written before
// the end of the text.
//
// scene_check_xml runs the same reader with findings in place of the lines (scene_xml/findings.hh):
// the held fault as its error, and what the reader accepts but may not read as meant as warnings.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "libscene/scene.h"
#include "platform/numtext/number_text.hh"
#include "platform/xmlnode/xml_chars.hh"
#include "platform/xmlnode/xml_tokenizer.hh"
#include "scene/scene_classes.hh"
#include "scene/scene_internal.hh"
#include "scene_xml/findings.hh"
#include "scene_xml/id_set.hh"
#include "scene_xml/scene_xml_names.hh"
#include "scene_xml/scene_xml_numbers.hh"

using namespace libscene::detail;

namespace {

// ---- Lines on stderr ----------------------------------------------------------------------

// One line in one write, so that lines of readers running in parallel do not mix within a line.
// A line too long for the local buffer whose heap buffer cannot be had goes out in pieces under
// the stream's lock, which keeps it whole all the same.
void report(std::initializer_list<std::string_view> parts) noexcept {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  char local[256] = {};
  char *line = length <= sizeof local ? local : static_cast<char *>(g_try_malloc(length));
  if (line == nullptr) {
    flockfile(stderr);
    for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stderr);
    funlockfile(stderr);
    return;
  }
  char *end = line;
  for (std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
  std::fwrite(line, 1, length, stderr);
  if (line != local) g_free(line);
}

constexpr std::string_view kParseFailed =
    "ERROR : xmlnode_parse_string failed in scene_deserialize.\n";
constexpr std::string_view kFrameNoTime =
    "ERROR : frame node has no time attribute in scene_deserialize !\n";
constexpr std::string_view kFrameChildFailed =
    "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr std::string_view kObjectNoId =
    "ERROR : object node has no id attribute in deserialize_object !\n";
constexpr std::string_view kObjectNoChildren =
    "ERROR : object_child_count == 0 but should be at least 1 in deserialize_object.\n";
constexpr std::string_view kObjectItemFailed =
    "ERROR : failed to parse object item in deserialize_object.\n";
constexpr std::string_view kPolygonEmpty =
    "WARNING : vertices_count == 0 in deserialize_frame_child.\n";
constexpr std::string_view kEventNoId =
    "ERROR : event node has no id attribute in deserialize_event.\n";
constexpr std::string_view kPartNoId =
    "ERROR : part node has no id attribute in deserialize_event.\n";
constexpr std::string_view kClassNoType =
    "ERROR : class has no \"type\" attribute in deserialize_object_class.\n";
constexpr std::string_view kClassNoLikelihood =
    "ERROR : class has no \"likelihood\" attribute in deserialize_object_class.\n";
constexpr std::string_view kClassBadType =
    "ERROR : class has a bad \"type\" attribute in deserialize_object_class.\n";
constexpr std::string_view kClassBadLikelihood =
    "ERROR : class has a bad \"likelihood\" attribute in deserialize_object_class.\n";
constexpr std::string_view kClassTooMany =
    "ERROR : more than 16 classes in deserialize_object_class.\n";
static_assert(SCENE_MAX_CLASSES == 16, "the line names the limit");

// ---- Attributes -----------------------------------------------------------------------------

// A required attribute and the line that its absence writes.
struct Required {
  SceneXmlName name;
  std::string_view missing;
};

// The box's lines also serve the velocity.
constexpr Required kBoxAttrs[] = {
    {kXmlX, "ERROR : box has no \"x\" attribute in deserialize_object_box.\n"},
    {kXmlY, "ERROR : box has no \"y\" attribute in deserialize_object_box.\n"},
    {kXmlWidth, "ERROR : box has no \"width\" attribute in deserialize_object_box.\n"},
    {kXmlHeight, "ERROR : box has no \"height\" attribute in deserialize_object_box.\n"},
};
constexpr Required kVelocityAttrs[] = {kBoxAttrs[0], kBoxAttrs[1]};
constexpr Required kPointAttrs[] = {
    {kXmlX, "ERROR : polygon child has no \"x\" attribute in deserialize_frame_child.\n"},
    {kXmlY, "ERROR : polygon child has no \"y\" attribute in deserialize_frame_child.\n"},
};
// "box has no ..." in the colour's lines reads oddly but is kept as it is: consumers match these
// lines to the letter.
constexpr Required kColorAttrs[] = {
    {kXmlY, "ERROR : box has no \"y\" attribute in deserialize_object_color.\n"},
    {kXmlCb, "ERROR : box has no \"cb\" attribute in deserialize_object_color.\n"},
    {kXmlCr, "ERROR : box has no \"cr\" attribute in deserialize_object_color.\n"},
    {kXmlYDev, "ERROR : box has no \"y_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCbDev, "ERROR : box has no \"cb_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCrDev, "ERROR : box has no \"cr_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCoverage, "ERROR : box has no \"coverage\" attribute in deserialize_object_color.\n"},
};

// The format's namespace.
constexpr std::string_view kSceneNamespace = "urn:libscene:scene:1";

// The names of the format with their heads, for quick comparison.
constexpr auto kNames = [] {
  std::array<XmlName, kXmlNameCount> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = make_xml_name(scene_xml_names[i]);
  return names;
}();

// ---- Temporary storage ----------------------------------------------------------------------

// A heap array reused for every element of its kind during one call, grown as its items come.
// Its size comes from the document, so it is checked: a count whose bytes overflow, that a
// setter could not take (count and byte size within 32 bits), or that the heap cannot give
// yields nothing.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { g_free(items_); }

  void clear() noexcept { size_ = 0; }
  size_t size() const noexcept { return size_; }
  T *data() noexcept { return items_; }

  // Room for one more item, or NULL.
  T *add() noexcept {
    if (size_ == capacity_ && !grow()) return nullptr;
    return &items_[size_++];
  }

 private:
  static constexpr size_t kMaxCount = std::min<size_t>(INT32_MAX, UINT32_MAX / sizeof(T));
  static constexpr size_t kFirstCount = 64;

  bool grow() noexcept {
    const size_t count = capacity_ == 0 ? kFirstCount : std::min(2 * capacity_, kMaxCount);
    if (count <= capacity_) return false;
    T *items = static_cast<T *>(g_try_malloc_n(count, sizeof(T)));
    if (items == nullptr) return false;
    if (size_ > 0) std::memcpy(items, items_, size_ * sizeof(T));
    g_free(items_);
    items_ = items;
    capacity_ = count;
    return true;
  }

  T *items_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// ---- The reader -----------------------------------------------------------------------------

// The fault held until the end of the text, and the lines it writes: a first line of up to
// three parts (the middle one an element name or a count), then up to two lines of the steps
// that fail with it.
// Where in text, a stretch between two tags that the tokenizer has checked, the first character
// data other than white space is: comments and processing instructions are skipped, a CDATA
// section counts unless it holds white space only. NULL when there is none.
const char *first_character_data(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (is_xml_space(text[i])) {
      ++i;
    } else if (const size_t after = skip_xml_markup(text, i); after != i) {
      i = after;
    } else if (text.substr(i).starts_with("<![CDATA[")) {
      const size_t end = text.find("]]>", i + 9);
      const std::string_view data = text.substr(i + 9, end - (i + 9));
      if (!std::all_of(data.begin(), data.end(), is_xml_space)) return text.data() + i;
      i = end + 3;
    } else {
      return text.data() + i;
    }
  }
  return nullptr;
}

struct Fault {
  enum Rank {
    kNone,
    kFrame,
    kRootCount,
    kRootName
  };
  Rank rank = kNone;
  std::string_view first[3];
  std::string_view follow[2];
  unsigned count_depth = 0;  // the element whose child count is the middle part; 0: none
  char digits[24] = {};
};

// What an open element is to the reader.
// kLeaf: an element of the format whose children the reader does not look at.
enum class Kind : uint8_t {
  kIgnored,
  kRoot,
  kFrame,
  kObject,
  kPolygon,
  kEvent,
  kLeaf
};

class Reader {
 public:
  // With findings, the reader writes no lines: it tells them what it finds (and with findings
  // that keep all errors, it goes on after each). With fit, it writes no lines either and
  // tells fit every fixed-point value.
  explicit Reader(uint32_t frac_bits, XmlFindings *findings = nullptr, FracBitsFit *fit = nullptr)
      : frac_bits_(frac_bits),
        findings_(findings),
        fit_(fit),
        quiet_(findings != nullptr || fit != nullptr),
        keep_going_(findings != nullptr && findings->all()) {}
  Scene *read(const char *text) noexcept;

 private:
  // Elements deeper than the children of a polygon's points are only checked for
  // well-formedness.
  static constexpr unsigned kTrackedDepth = 6;

  void start(unsigned depth);
  void note_start(unsigned depth);
  // Findings: character data since the last tag, within the element open at depth.
  void note_text(unsigned depth);
  void end(unsigned depth);
  void start_frame();
  void start_frame_child();
  void start_object();
  void start_object_child();
  // Each step that the lines name (deserialize_object_box, deserialize_object_color,
  // deserialize_frame_child, deserialize_event) is a function whose name begins with it.
  void deserialize_object_box();
  void deserialize_object_color();
  void deserialize_object_class();
  void deserialize_frame_child_point();
  void deserialize_event();
  void deserialize_event_part();
  void end_object();
  void end_polygon();
  void end_event();

  // Holds a fault of the frame's walk unless one is held already; reading then stops (unless
  // every error is wanted). code, message and at (default: the current markup) are the fault as
  // a finding.
  void fail(SceneXmlCode code, std::initializer_list<std::string_view> message,
            std::initializer_list<std::string_view> first,
            std::initializer_list<std::string_view> follow = {}, unsigned count_depth = 0,
            const char *at = nullptr);
  // Findings and fit: a number text read into field, at its attribute.
  void take_number(std::string_view attribute, std::string_view text, XmlField field);
  void write_lines();

  // The value of the attribute called name, or false; position is where a written document
  // holds it, field what the value is read into.
  bool value(SceneXmlName name, unsigned position, std::string_view *text, XmlField field);
  // The values of the attributes wanted, converted, in the order given, each stored through its
  // pointer as it is read; the first one missing holds its line and gives false. The fields are
  // written one by one where they are kept: narrow values gathered in an array and copied on as
  // one record would stall the wider load of the copy.
  template <size_t N, class T, class Convert>
  bool values(const Required (&wanted)[N], T *const (&out)[N], XmlField field, Convert convert);
  template <size_t N>
  bool fixed16_values(const Required (&wanted)[N], int16_t *const (&out)[N]) {
    return values(wanted, out, XmlField::kFixed16,
                  [this](std::string_view text) { return fixed16(text); });
  }
  // Findings: the markup of the current token, and the attributes of the element just started
  // that are none of known.
  const char *here() const { return text_ + tokenizer_->offset(); }
  void check_attributes(std::initializer_list<SceneXmlName> known);
  template <size_t N>
  void check_attributes(const Required (&known)[N]);
  bool is(SceneXmlName name) const { return tokenizer_->name_is(kNames[name]); }

  // A value read where it stands in the document (not decoded into the tokenizer's buffer) has
  // eight bytes to read from its start unless it lies at the very end, the NUL counted.
  bool word_readable(std::string_view text) const {
    const auto at = reinterpret_cast<uintptr_t>(text.data());
    return at >= reinterpret_cast<uintptr_t>(text_) &&
           at + 8 <= reinterpret_cast<uintptr_t>(text_end_) + 1;
  }
  int32_t fixed(std::string_view text) const {
    return read_xml_fixed(text, frac_bits_, word_readable(text));
  }
  int16_t fixed16(std::string_view text) const {
    return read_xml_fixed16(text, frac_bits_, word_readable(text));
  }

  const uint32_t frac_bits_;
  XmlFindings *const findings_;
  FracBitsFit *const fit_;
  const bool quiet_, keep_going_;
  const char *text_ = nullptr, *text_end_ = nullptr;  // the document and its NUL
  const char *root_at_ = nullptr, *second_child_at_ = nullptr, *object_at_ = nullptr,
             *polygon_at_ = nullptr;
  std::string_view names_[kTrackedDepth + 1];  // of the open elements, for findings
  size_t tag_end_ = 0;                         // where the last tag ended, for findings
  XmlStringTokenizer *tokenizer_ = nullptr;
  Scene *scene_ = nullptr;  // none when no scene record could be had: nothing is then added
  bool reading_ = true;     // no fault held: records are still built
  Fault fault_;
  size_t empty_polygons_ = 0;  // the warnings held
  Kind kinds_[kTrackedDepth + 1] = {};
  size_t children_[kTrackedDepth + 1] = {};  // child elements of the open element at each depth
  SceneObject *object_ = nullptr;
  SceneEvent *event_ = nullptr;
  IdSet ids_;
  Scratch<ScenePoint> points_;
  Scratch<SceneColor> colors_;
  Scratch<int32_t> parts_;
  SceneClass classes_[SCENE_MAX_CLASSES];
  int32_t class_count_ = 0;
};

void Reader::fail(SceneXmlCode code, std::initializer_list<std::string_view> message,
                  std::initializer_list<std::string_view> first,
                  std::initializer_list<std::string_view> follow, unsigned count_depth,
                  const char *at) {
  if (!keep_going_) reading_ = false;
  if (findings_ != nullptr && (keep_going_ || fault_.rank == Fault::kNone))
    findings_->error(code, at != nullptr ? at : here(), message);
  if (fault_.rank != Fault::kNone) return;
  fault_ = Fault{};
  fault_.rank = Fault::kFrame;
  std::copy(first.begin(), first.end(), fault_.first);
  std::copy(follow.begin(), follow.end(), fault_.follow);
  fault_.count_depth = count_depth;
}

void Reader::write_lines() {
  for (size_t i = 0; i < empty_polygons_; ++i) report({kPolygonEmpty});
  if (fault_.rank == Fault::kNone) return;
  report({fault_.first[0], fault_.first[1], fault_.first[2]});
  for (std::string_view line : fault_.follow)
    if (!line.empty()) report({line});
}

void Reader::take_number(std::string_view attribute, std::string_view text, XmlField field) {
  if (findings_ != nullptr)
    findings_->check_number(tokenizer_->name(), attribute, text, attribute.data(), field);
  if (fit_ != nullptr && (field == XmlField::kFixed16 || field == XmlField::kFixed32))
    fit_->take(text, field == XmlField::kFixed32);
}

bool Reader::value(SceneXmlName name, unsigned position, std::string_view *text, XmlField field) {
  const int i = tokenizer_->find_attribute(kNames[name], position);
  if (i < 0 || !tokenizer_->attribute_value(static_cast<unsigned>(i), text)) return false;
  if (quiet_) take_number(tokenizer_->attribute_name(static_cast<unsigned>(i)), *text, field);
  return true;
}

void Reader::check_attributes(std::initializer_list<SceneXmlName> known) {
  if (findings_ == nullptr) return;
  for (unsigned i = 0; i < tokenizer_->attribute_count(); ++i) {
    const std::string_view name = tokenizer_->attribute_name(i);
    if (std::none_of(known.begin(), known.end(),
                     [name](SceneXmlName k) { return name == kNames[k].text; }))
      findings_->warn(SCENE_XML_IGNORED_ATTRIBUTE, name.data(),
                      {tokenizer_->name(), " attribute \"", name, "\" is ignored"});
  }
}

template <size_t N>
void Reader::check_attributes(const Required (&known)[N]) {
  if (findings_ == nullptr) return;
  for (unsigned i = 0; i < tokenizer_->attribute_count(); ++i) {
    const std::string_view name = tokenizer_->attribute_name(i);
    if (std::none_of(std::begin(known), std::end(known),
                     [name](const Required &k) { return name == kNames[k.name].text; }))
      findings_->warn(SCENE_XML_IGNORED_ATTRIBUTE, name.data(),
                      {tokenizer_->name(), " attribute \"", name, "\" is ignored"});
  }
}

template <size_t N, class T, class Convert>
bool Reader::values(const Required (&wanted)[N], T *const (&out)[N], XmlField field,
                    Convert convert) {
  check_attributes(wanted);
  bool all = true;
  for (size_t i = 0; i < N; ++i) {
    const int at = tokenizer_->find_attribute(kNames[wanted[i].name], static_cast<unsigned>(i));
    if (at < 0) {
      fail(SCENE_XML_MISSING_ATTRIBUTE,
           {tokenizer_->name(), " has no \"", kNames[wanted[i].name].text, "\" attribute"},
           {wanted[i].missing}, {kObjectItemFailed, kFrameChildFailed});
      if (!keep_going_) return false;
      all = false;
      continue;
    }
    // A decoded value lives in the tokenizer's scratch buffer until the next is asked for, so
    // each is converted at once. One that cannot be decoded for want of memory refuses the
    // document.
    std::string_view text;
    if (!tokenizer_->attribute_value(static_cast<unsigned>(at), &text)) return false;
    if (quiet_) take_number(tokenizer_->attribute_name(static_cast<unsigned>(at)), text, field);
    *out[i] = convert(text);
  }
  return all;
}

Scene *Reader::read(const char *text) noexcept {
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  XmlStringTokenizer tokenizer(text, length);
  tokenizer_ = &tokenizer;
  text_ = text;
  text_end_ = text + length;
  for (;;) {
    const XmlStringTokenizer::Token token = tokenizer.next();
    if (token == XmlStringTokenizer::kStart) {
      if (findings_ != nullptr) note_text(tokenizer.depth() - 1);
      start(tokenizer.depth());
    } else if (token == XmlStringTokenizer::kEnd) {
      if (findings_ != nullptr) note_text(tokenizer.depth() + 1);
      end(tokenizer.depth() + 1);
    } else {
      if (token == XmlStringTokenizer::kRefused) {
        scene_delete(scene_);
        if (!quiet_) {
          report({kParseFailed});
        } else if (findings_ != nullptr && text != nullptr) {
          const XmlRefusal refusal = tokenizer.refusal();
          findings_->set_object(false, 0);
          findings_->error(
              refusal == XmlRefusal::kOutOfMemory ? SCENE_XML_NO_MEMORY : SCENE_XML_NOT_WELL_FORMED,
              text + tokenizer.refusal_offset(), {"not well-formed: ", xml_refusal_text(refusal)});
        }
        return nullptr;
      }
      break;
    }
  }
  if (!quiet_) write_lines();
  if (fault_.rank != Fault::kNone || scene_ == nullptr) {
    scene_delete(scene_);
    return nullptr;
  }
  reverse_list(scene_->first_object, scene_->last_object);
  return scene_;
}

void Reader::start(unsigned depth) {
  if (depth > kTrackedDepth) return;
  ++children_[depth - 1];
  children_[depth] = 0;
  kinds_[depth] = Kind::kIgnored;
  if (findings_ != nullptr) note_start(depth);
  if (depth == 1) {
    kinds_[1] = Kind::kRoot;
    if (!is(kXmlScene)) {
      const std::string_view name = tokenizer_->name();
      if (findings_ != nullptr)
        findings_->error(SCENE_XML_ROOT_NAME, here(),
                         {"the root element is \"", name, "\", not \"scene\""});
      fault_ = Fault{};
      fault_.rank = Fault::kRootName;
      fault_.first[0] = "ERROR : root node name was \"";
      fault_.first[1] = name;
      fault_.first[2] = "\" but should be \"scene\" in scene_deserialize.\n";
      reading_ = false;
    }
    return;
  }
  if (fault_.rank >= Fault::kRootCount) return;
  if (depth == 2) {
    if (children_[1] == 1) {
      start_frame();
    } else {
      second_child_at_ = here();
      // A second child of the root: the count is wrong, whatever the frame held.
      fault_ = Fault{};
      fault_.rank = Fault::kRootCount;
      empty_polygons_ = 0;
      reading_ = false;
    }
    return;
  }
  if (!reading_) return;
  switch (kinds_[depth - 1]) {
    case Kind::kFrame: start_frame_child(); break;
    case Kind::kObject: start_object_child(); break;
    case Kind::kPolygon: deserialize_frame_child_point(); break;
    case Kind::kEvent: deserialize_event_part(); break;
    default: break;
  }
}

void Reader::end(unsigned depth) {
  if (depth > kTrackedDepth) return;
  // A held count is the ended element's children.
  if (fault_.count_depth == depth) {
    write_decimal(fault_.digits, children_[depth]);
    fault_.first[1] = fault_.digits;
    fault_.count_depth = 0;
  }
  if (depth == 1) {
    if (fault_.rank < Fault::kRootName && children_[1] != 1) {
      fault_ = Fault{};
      fault_.rank = Fault::kRootCount;
      fault_.first[0] = "ERROR : scene_child_count was ";
      fault_.first[1] = std::string_view(fault_.digits, write_decimal(fault_.digits, children_[1]));
      fault_.first[2] = " but should be 1 in scene_deserialize.\n";
      empty_polygons_ = 0;
      if (findings_ != nullptr) {
        findings_->set_object(false, 0);
        findings_->error(SCENE_XML_FRAME_COUNT, children_[1] == 0 ? root_at_ : second_child_at_,
                         {"scene has ", fault_.first[1], " child elements, not 1"});
      }
    }
    return;
  }
  if (!reading_) return;
  switch (kinds_[depth]) {
    case Kind::kObject: end_object(); break;
    case Kind::kPolygon: end_polygon(); break;
    case Kind::kEvent: end_event(); break;
    default: break;
  }
}

void Reader::note_text(unsigned depth) {
  const size_t from = tag_end_, to = tokenizer_->offset();
  tag_end_ = tokenizer_->position();
  if (depth == 0 || to <= from) return;
  const char *data = first_character_data(std::string_view(text_ + from, to - from));
  if (data == nullptr) return;
  if (depth <= kTrackedDepth)
    findings_->warn(SCENE_XML_IGNORED_TEXT, data,
                    {"character data in ", names_[depth], " is ignored"});
  else findings_->warn(SCENE_XML_IGNORED_TEXT, data, {"character data is ignored"});
}

// What the findings see of an element as it starts, before the reader reads it: the root's
// namespace and attributes, and elements inside those whose content is not looked at.
void Reader::note_start(unsigned depth) {
  names_[depth] = tokenizer_->name();
  if (depth == 1) {
    root_at_ = here();
    for (unsigned i = 0; i < tokenizer_->attribute_count(); ++i) {
      const std::string_view name = tokenizer_->attribute_name(i);
      std::string_view value;
      if (name == "xmlns" && tokenizer_->attribute_value(i, &value) && value != kSceneNamespace) {
        findings_->warn(
            SCENE_XML_FOREIGN_NAMESPACE, name.data(),
            {"the namespace \"", value, "\" is not the format's, \"", kSceneNamespace, "\""});
      } else if (name != "xmlns" && !name.starts_with("xmlns:") && name != "xsi:schemaLocation" &&
                 name != "xsi:noNamespaceSchemaLocation") {
        findings_->warn(SCENE_XML_IGNORED_ATTRIBUTE, name.data(),
                        {tokenizer_->name(), " attribute \"", name, "\" is ignored"});
      }
    }
  } else if (kinds_[depth - 1] == Kind::kLeaf && reading_) {
    findings_->warn(SCENE_XML_IGNORED_ELEMENT, here(),
                    {"element \"", tokenizer_->name(), "\" in ", names_[depth - 1], " is ignored"});
  }
}

void Reader::start_frame() {
  if (!is(kXmlFrame)) {
    fail(SCENE_XML_FRAME_NAME,
         {"the child of scene is \"", tokenizer_->name(), "\", not \"frame\""},
         {"ERROR : scene frame node name was \"", tokenizer_->name(),
          "\" but should be \"frame\" in scene_deserialize.\n"});
    return;
  }
  std::string_view time_text;
  check_attributes({kXmlTime, kXmlPan, kXmlTilt, kXmlZoom});
  if (!value(kXmlTime, 0, &time_text, XmlField::kTime)) {
    fail(SCENE_XML_MISSING_ATTRIBUTE, {"frame has no \"time\" attribute"}, {kFrameNoTime});
    if (!keep_going_) return;  // else the frame's children are still checked
  }
  kinds_[2] = Kind::kFrame;
  scene_ = scene_create(frac_bits_);
  const uint64_t time = read_xml_time(time_text);
  scene_set_prop(scene_, SCENE_PROP_TIME, &time, 1);
  unsigned position = 1;
  for (auto [name, id] : {std::pair{kXmlPan, SCENE_PROP_PAN}, std::pair{kXmlTilt, SCENE_PROP_TILT},
                          std::pair{kXmlZoom, SCENE_PROP_ZOOM}}) {
    std::string_view value_text;
    if (value(name, position, &value_text, XmlField::kFixed32)) {
      ++position;
      const int32_t value = fixed(value_text);
      scene_set_prop(scene_, id, &value, 1);
    }
  }
}

void Reader::start_frame_child() {
  if (findings_ != nullptr) findings_->set_object(false, 0);
  if (scene_ != nullptr && !ids_.ready() && !ids_.init()) {
    // The identifiers' table comes before any child is read; its line counts them all.
    empty_polygons_ = 0;
    fail(SCENE_XML_NO_MEMORY, {"no memory for the identifiers of the objects"},
         {"ERROR : cannot allocate the identifiers of ",
          {},
          " frame children in scene_deserialize.\n"},
         {kFrameChildFailed}, 2);
    return;
  }
  if (is(kXmlObject)) {
    start_object();
  } else {
    deserialize_event();
  }
}

// The scene keeps the first object of an identifier; a later one, or a negative identifier,
// gives none, and its element is still read with all its tests.
void Reader::start_object() {
  std::string_view id_text;
  object_at_ = here();
  const bool has_id = value(kXmlId, 0, &id_text, XmlField::kInt32);
  if (!has_id) {
    fail(SCENE_XML_MISSING_ATTRIBUTE, {"object has no \"id\" attribute"}, {kObjectNoId},
         {kFrameChildFailed});
    if (!keep_going_) return;  // else its children are still checked, the object kept by none
  }
  kinds_[3] = Kind::kObject;
  colors_.clear();
  class_count_ = 0;
  object_ = nullptr;
  const int32_t id = has_id ? read_xml_int(id_text) : -1;
  if (findings_ != nullptr) {
    findings_->set_object(has_id, id);
    check_attributes({kXmlId, kXmlGroupId});
    if (has_id && id < 0)
      findings_->warn(SCENE_XML_OBJECT_DROPPED, here(),
                      {"object id ", id_text, " is negative: the object is read but not kept"});
  }
  if (scene_ != nullptr && id >= 0) {
    switch (ids_.insert(id)) {
      case IdSet::kAdded: object_ = append_object(scene_, id); break;
      case IdSet::kPresent:
        if (findings_ != nullptr)
          findings_->warn(
              SCENE_XML_OBJECT_DROPPED, here(),
              {"object id ", id_text, " is an earlier object's: the object is read but not kept"});
        break;
      case IdSet::kNoMemory:
        fail(SCENE_XML_NO_MEMORY, {"no memory for the identifiers of the objects"},
             {"ERROR : cannot allocate the identifiers of ",
              {},
              " frame children in scene_deserialize.\n"},
             {kFrameChildFailed}, 2);
        return;
    }
  }
  std::string_view group_text;
  if (value(kXmlGroupId, 1, &group_text, XmlField::kInt32)) {
    const int32_t group = read_xml_int(group_text);
    scene_set_obj_prop(object_, SCENE_PROP_GROUP_ID, &group, 1);
  }
}

void Reader::start_object_child() {
  kinds_[4] = Kind::kLeaf;
  if (is(kXmlBox)) {
    deserialize_object_box();
  } else if (is(kXmlPolygon)) {
    kinds_[4] = Kind::kPolygon;
    polygon_at_ = here();
    check_attributes(std::initializer_list<SceneXmlName>{});
    points_.clear();
  } else if (is(kXmlVelocity)) {
    SceneVelocity velocity;
    if (!values(kVelocityAttrs, {&velocity.x, &velocity.y}, XmlField::kFixed32,
                [this](std::string_view text) { return fixed(text); }))
      return;
    scene_set_obj_prop(object_, SCENE_PROP_VELOCITY, &velocity, 2);
  } else if (is(kXmlColor)) {
    deserialize_object_color();
  } else if (is(kXmlClass)) {
    deserialize_object_class();
  } else {
    fail(SCENE_XML_UNKNOWN_ELEMENT,
         {"object child \"", tokenizer_->name(),
          "\" is none of box, polygon, velocity, colorYCbCr, class"},
         {"ERROR : Unknown child object \"", tokenizer_->name(),
          "\" encountered in deserialize_object\n"},
         {kFrameChildFailed});
  }
}

void Reader::deserialize_object_box() {
  SceneBox box;
  if (!fixed16_values(kBoxAttrs, {&box.x, &box.y, &box.width, &box.height})) return;
  scene_set_obj_prop(object_, SCENE_PROP_BOX, &box, 4);
}

// Colour entries are collected in document order and set once, after the last child.
void Reader::deserialize_object_color() {
  SceneColor *entry = colors_.add();
  if (entry == nullptr) {
    fail(SCENE_XML_NO_MEMORY, {"no memory for the colour entries of an object"},
         {"ERROR : cannot allocate ", {}, " colour entries in deserialize_object_color.\n"},
         {kObjectItemFailed, kFrameChildFailed}, 3);
    return;
  }
  fixed16_values(kColorAttrs, {&entry->y, &entry->cb, &entry->cr, &entry->y_dev, &entry->cb_dev,
                               &entry->cr_dev, &entry->coverage});
}

// Candidates are collected in document order, each checked as it comes, and set once after the
// last child. Both attributes are looked for before either value is judged; a fault in a value
// is placed at its attribute.
void Reader::deserialize_object_class() {
  if (class_count_ == SCENE_MAX_CLASSES) {
    fail(SCENE_XML_BAD_CLASS, {"object has more than 16 classes"}, {kClassTooMany},
         {kObjectItemFailed, kFrameChildFailed});
    return;
  }
  check_attributes({kXmlType, kXmlLikelihood});
  struct Wanted {
    SceneXmlName name;
    std::string_view missing, bad, message;
  };
  static constexpr Wanted kWanted[] = {
      {kXmlType, kClassNoType, kClassBadType,
       "class type is not 1 to 63 bytes of UTF-8 without control characters"},
      {kXmlLikelihood, kClassNoLikelihood, kClassBadLikelihood,
       "class likelihood is not a number from 0 to 1"},
  };
  int at[2];
  for (unsigned i = 0; i < 2; ++i) {
    at[i] = tokenizer_->find_attribute(kNames[kWanted[i].name], i);
    if (at[i] < 0) {
      fail(SCENE_XML_MISSING_ATTRIBUTE,
           {"class has no \"", kNames[kWanted[i].name].text, "\" attribute"}, {kWanted[i].missing},
           {kObjectItemFailed, kFrameChildFailed});
      return;
    }
  }
  SceneClass &candidate = classes_[class_count_];
  candidate = SceneClass{};
  for (unsigned i = 0; i < 2; ++i) {
    // The decoded value lives in the tokenizer's scratch buffer until the next is asked for.
    std::string_view text;
    if (!tokenizer_->attribute_value(static_cast<unsigned>(at[i]), &text)) return;
    const bool good =
        i == 0 ? class_type_acceptable(text) : read_xml_likelihood(text, &candidate.likelihood);
    if (!good) {
      fail(SCENE_XML_BAD_CLASS, {kWanted[i].message}, {kWanted[i].bad},
           {kObjectItemFailed, kFrameChildFailed}, 0,
           tokenizer_->attribute_name(static_cast<unsigned>(at[i])).data());
      return;
    }
    if (i == 0) std::memcpy(candidate.type, text.data(), text.size());
  }
  ++class_count_;
}

// Every child of a polygon is a point, whatever its name.
void Reader::deserialize_frame_child_point() {
  ScenePoint *point = points_.add();
  if (point == nullptr) {
    fail(SCENE_XML_NO_MEMORY, {"no memory for the points of a polygon"},
         {"ERROR : cannot allocate ", {}, " points in deserialize_frame_child.\n"},
         {kObjectItemFailed, kFrameChildFailed}, 4);
    return;
  }
  kinds_[5] = Kind::kLeaf;
  if (findings_ != nullptr && !is(kXmlPoint))
    findings_->warn(SCENE_XML_CHILD_NAME, here(),
                    {"polygon child \"", tokenizer_->name(), "\" is read as a point"});
  fixed16_values(kPointAttrs, {&point->x, &point->y});
}

void Reader::deserialize_event() {
  // The identifier is looked for before the name.
  std::string_view id_text;
  check_attributes({kXmlId});
  if (!value(kXmlId, 0, &id_text, XmlField::kInt32)) {
    fail(SCENE_XML_MISSING_ATTRIBUTE, {tokenizer_->name(), " has no \"id\" attribute"},
         {kEventNoId}, {kFrameChildFailed});
    return;
  }
  SceneEventAction action;
  if (is(kXmlMerge)) {
    action = SCENE_ACTION_MERGE;
  } else if (is(kXmlSplit)) {
    action = SCENE_ACTION_SPLIT;
  } else if (is(kXmlDelete)) {
    action = SCENE_ACTION_DELETE;
  } else {
    fail(SCENE_XML_UNKNOWN_ELEMENT,
         {"frame child \"", tokenizer_->name(), "\" is none of object, merge, split, delete"},
         {"ERROR : UNKNOWN EVENT \"", tokenizer_->name(), "\".\n"}, {kFrameChildFailed});
    return;
  }
  const int32_t object_id = read_xml_int(id_text);
  event_ = scene_add_event(scene_, action);
  scene_set_evt_prop(event_, SCENE_PROP_EVENT_ID, &object_id, 1);
  // A delete has no parts: its children are not looked at.
  if (action != SCENE_ACTION_DELETE) {
    kinds_[3] = Kind::kEvent;
    parts_.clear();
  } else {
    kinds_[3] = Kind::kLeaf;
  }
}

// Every child of a merge or split is a part, whatever its name.
void Reader::deserialize_event_part() {
  int32_t *part = parts_.add();
  if (part == nullptr) {
    fail(SCENE_XML_NO_MEMORY, {"no memory for the parts of an event"},
         {"ERROR : cannot allocate ", {}, " part ids in deserialize_event.\n"}, {kFrameChildFailed},
         3);
    return;
  }
  kinds_[4] = Kind::kLeaf;
  if (findings_ != nullptr && !is(kXmlPart))
    findings_->warn(SCENE_XML_CHILD_NAME, here(),
                    {names_[3], " child \"", tokenizer_->name(), "\" is read as a part"});
  std::string_view id_text;
  check_attributes({kXmlId});
  if (!value(kXmlId, 0, &id_text, XmlField::kInt32)) {
    fail(SCENE_XML_MISSING_ATTRIBUTE, {tokenizer_->name(), " has no \"id\" attribute"}, {kPartNoId},
         {kFrameChildFailed});
    return;
  }
  *part = read_xml_int(id_text);
}

void Reader::end_object() {
  if (children_[3] == 0) {
    // The fault stands where the object begins, not at its end tag.
    fail(SCENE_XML_EMPTY_OBJECT, {"object has no child elements"}, {kObjectNoChildren},
         {kFrameChildFailed}, 0, object_at_);
    return;
  }
  if (colors_.size() > 0) {
    scene_set_obj_prop(object_, SCENE_PROP_COLOR, colors_.data(),
                       static_cast<int32_t>(colors_.size()));
  }
  // Each candidate was checked and stored in its one form as it was read: the setter's test of
  // them all again is left out.
  if (class_count_ > 0 && object_ != nullptr) {
    object_->classes = array_dup<SceneClass>(classes_, class_count_);
    object_->class_count = class_count_;
    object_->valid |= prop_bit(SCENE_PROP_CLASSES);
  }
}

void Reader::end_polygon() {
  if (points_.size() == 0) {
    ++empty_polygons_;
    if (findings_ != nullptr)
      findings_->warn(SCENE_XML_EMPTY_POLYGON, polygon_at_, {"polygon has no points"});
    // An empty set releases the points of an earlier polygon of the object; the setter takes a
    // value pointer even for no points, and its refusal of the count 0 is expected.
    const ScenePoint none{};
    scene_set_obj_prop(object_, SCENE_PROP_POLYGON, &none, 0);
    return;
  }
  scene_set_obj_prop(object_, SCENE_PROP_POLYGON, points_.data(),
                     static_cast<int32_t>(points_.size()));
}

// Entry 0 of the parts comes from the last child.
void Reader::end_event() {
  if (parts_.size() == 0) return;  // a fresh event has nothing that an empty set would release
  std::reverse(parts_.data(), parts_.data() + parts_.size());
  scene_set_evt_prop(event_, SCENE_PROP_EVENT_PARTS, parts_.data(),
                     static_cast<int32_t>(parts_.size()));
}

}  // namespace

extern "C" Scene *scene_deserialize(const char *text, uint32_t frac_bits) noexcept {
  Scene *scene = Reader(frac_bits).read(text);
  if (scene == nullptr) errno = text == nullptr ? EINVAL : EBADMSG;
  return scene;
}

extern "C" int32_t scene_check_xml_flags(const char *text, uint32_t frac_bits, uint32_t flags,
                                         SceneXmlFinding **findings) noexcept {
  if (findings != nullptr) *findings = nullptr;
  if (text == nullptr || findings == nullptr || (flags & ~SCENE_XML_CHECK_ALL) != 0) return -1;
  XmlFindings found(text, frac_bits, (flags & SCENE_XML_CHECK_ALL) != 0);
  scene_delete(Reader(frac_bits, &found).read(text));
  return found.finish(findings);
}

extern "C" int32_t scene_check_xml(const char *text, uint32_t frac_bits,
                                   SceneXmlFinding **findings) noexcept {
  return scene_check_xml_flags(text, frac_bits, 0, findings);
}

extern "C" int32_t scene_xml_fit_frac_bits(const char *text, uint32_t most) noexcept {
  if (text == nullptr || most > 31) {
    errno = EINVAL;
    return -1;
  }
  FracBitsFit fit(most);
  Scene *scene = Reader(most, nullptr, &fit).read(text);
  if (scene == nullptr) {
    errno = EBADMSG;
    return -1;
  }
  scene_delete(scene);
  if (fit.bits() < 0) errno = ERANGE;
  return fit.bits();
}

extern "C" void scene_free_findings(SceneXmlFinding *findings) noexcept { g_free(findings); }
