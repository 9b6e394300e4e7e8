// scenetool convert: a scene from one form into another (XML, ONVIF, area), written only when
// the whole conversion succeeded.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/onvif.h"
#include "tools/commands.hh"
#include "tools/input.hh"

namespace scenetool {
namespace {

// Bounds both an explicit --precision and the default of to_xml, so the number of decimal places
// is at most 10 whichever way it was chosen.
constexpr int kMaxPrecision = 10;

// The numbers start at kUnset, so that an option not given can be told from any value given. The
// form is a view into the option's string, not a copy, so that string must outlive this struct.
struct ConvertOptions {
  std::string_view to;
  ImageSize image;
  ReadOptions read;
  int precision = kUnset;
  int frame = kUnset;
  // GLib stores a G_OPTION_ARG_NONE flag as a whole gboolean through the address it was given, so
  // these cannot be plain bool.
  gboolean no_box = FALSE, no_polygon = FALSE, no_velocity = FALSE, no_classes = FALSE;
};

// The options that go together, or a usage error.
bool check(const CommandLine &line, ConvertOptions &o) {
  const bool to_area = o.to == "area", to_onvif = o.to == "onvif";
  // An option left at kUnset skips its range test. The frame has only a lower bound here, since
  // the number of frames is known only after loading; run_convert tests the upper one.
  if (!o.read.check(line) ||
      (o.precision != kUnset && !line.in_range("precision", o.precision, 0, kMaxPrecision)) ||
      (o.frame != kUnset && !line.in_range("frame", o.frame, 1))) {
    return false;
  }
  // The first rule broken gives the only message: --to onvif with both --precision 3 and --no-box
  // reports the precision. --no-classes is in no rule because all three forms honour it.
  const char *wrong = nullptr;
  if (to_onvif && o.precision != kUnset) {
    wrong = "--precision applies to --to xml; ONVIF numbers are always exact";
  } else if (to_area && o.precision != kUnset) {
    wrong = "--precision applies to --to xml";
  } else if (!to_area && (o.no_box || o.no_polygon || o.no_velocity)) {
    wrong = "--no-box, --no-polygon and --no-velocity apply to --to area";
  }
  if (wrong != nullptr) line.usage_error(wrong);
  return wrong == nullptr;
}

bool parse(CommandLine &line, int &argc, char **&argv, ConvertOptions &o) {
  // A reference to the option's pointer, not a copy of it: it is bound before line.parse runs and
  // read afterwards, when a copy would still hold the earlier value.
  gchar *const &to = line.text("to", "Form of OUT: xml, onvif or area (required)", "FORM");
  gchar *const &image =
      line.text("image", "Pixels of a WIDTHxHEIGHT image, not normalized ONVIF coordinates", "WxH");
  o.read.add_to(line);
  line.add("precision", G_OPTION_ARG_INT, &o.precision,
           "At most P decimal places in XML numbers (default: the fraction bits, up to 10: exact)",
           "P");
  line.add("frame", G_OPTION_ARG_INT, &o.frame,
           "Only the Nth frame (from 1) of a document of several (ONVIF)", "N");
  line.add("no-box", G_OPTION_ARG_NONE, &o.no_box, "Leave boxes out of the area");
  line.add("no-polygon", G_OPTION_ARG_NONE, &o.no_polygon, "Leave polygons out of the area");
  line.add("no-velocity", G_OPTION_ARG_NONE, &o.no_velocity, "Leave velocities out of the area");
  line.add("no-classes", G_OPTION_ARG_NONE, &o.no_classes,
           "Leave the objects' classes out, for readers before libscene 0.2");
  // The options must all be registered before this call, and their values mean nothing until it
  // succeeds. The 2 matches IN and OUT, which run_convert then reads as argv[1] and argv[2].
  if (!line.parse(argc, argv, 2)) return false;
  // A string_view must not be built from a null pointer, so an absent --to becomes empty text,
  // which the next test refuses; the pointer itself still decides which message is shown.
  o.to = to != nullptr ? to : "";
  if (o.to != "xml" && o.to != "area" && o.to != "onvif") {
    line.usage_error(to == nullptr ? "--to xml, --to onvif or --to area is required"
                                   : "--to takes xml, onvif or area");
    return false;
  }
  if (image != nullptr && !parse_image(image, o.image)) {
    line.usage_error("--image takes WIDTHxHEIGHT, both above 0, such as 1920x1080");
    return false;
  }
  return check(line, o);
}

using Bytes = std::vector<std::byte>;

// Copies exactly size() bytes, so the string's terminating NUL does not reach the output.
Bytes bytes_of(const std::string &text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return Bytes(bytes.begin(), bytes.end());
}

std::optional<Bytes> to_onvif(const std::string &in, const libscene::Scene &scene,
                              const ConvertOptions &o) {
  ::Scene *raw = scene.get();
  const ImageSize image = o.image;
  const uint32_t flags = o.no_classes ? ONVIF_NO_CLASSES : 0;
  // The first call has no buffer and only measures; the second writes. The length leaves out the
  // terminating NUL, so the capacity passed is one more: 500 characters need 501, and the string
  // already has room for that NUL after its last character.
  const int32_t length = onvif_serialize(raw, nullptr, 0, image.width, image.height, flags);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // A negative length stops here before the second call, so it is never cast to a capacity. A
  // second result that differs from the first counts as a failure too.
  if (length < 0 || onvif_serialize(raw, text.data(), static_cast<uint32_t>(length) + 1,
                                    image.width, image.height, flags) != length) {
    report(in,
           "the scene cannot be written as ONVIF (no time, more than 31 fraction bits, or "
           "an event the object tree cannot hold: a split or merge of fewer than two "
           "parts, a delete with parts, action 3)");
    return std::nullopt;
  }
  return bytes_of(text);
}

std::optional<Bytes> to_area(const std::string &in, const libscene::Scene &scene,
                             const ConvertOptions &o) {
  const libscene::AreaParts parts{!o.no_box, !o.no_polygon, !o.no_velocity, !o.no_classes};
  // Looks for missing parts before converting, so that the message can name the object and the
  // part. Only parts asked for count: an object without a velocity passes under --no-velocity. The
  // words double as the endings of the option names in the message.
  for (const libscene::Object object : scene.objects()) {
    const char *missing = parts.box && !object.box()             ? "box"
                          : parts.polygon && !object.polygon()   ? "polygon"
                          : parts.velocity && !object.velocity() ? "velocity"
                                                                 : nullptr;
    if (missing != nullptr) {
      report(in, "object " + std::to_string(object.id()) + " has no " + missing +
                     ", which an area needs unless --no-" + missing + " leaves it out");
      return std::nullopt;
    }
  }
  auto area = scene.to_area(parts);
  if (!area) report(in, "the scene is too large for an area");
  return area;
}

std::optional<Bytes> to_xml(const std::string &in, const libscene::Scene &scene,
                            const ConvertOptions &o) {
  const int precision = o.precision;
  if (scene.frac_bits() > static_cast<uint32_t>(kMaxFracBits)) {
    report(in, "has " + std::to_string(scene.frac_bits()) +
                   " fraction bits; XML is written with at most 31");
    return std::nullopt;
  }
  // A fraction of n bits needs up to n decimal places to be exact: 8 bits give steps of 1/256 =
  // 0.00390625, eight places. So 8 bits default to 8 places, while 16 bits are cut to 10. The cast
  // of an explicit precision relies on check() having refused negative ones.
  const uint32_t places = precision != kUnset
                              ? static_cast<uint32_t>(precision)
                              : std::min(scene.frac_bits(), static_cast<uint32_t>(kMaxPrecision));
  auto xml = scene.to_xml(places, {.classes = !o.no_classes});
  if (!xml) {
    report(in, "the scene cannot be written as XML (an event of the unnamed action 3?)");
    return std::nullopt;
  }
  return bytes_of(*xml);
}

std::optional<Bytes> converted(const std::string &in, const libscene::Scene &scene,
                               const ConvertOptions &o) {
  // XML is the fallback because parse() has let through no form but these three. Each converter
  // reports its own failure under the name passed in, so callers only turn an empty result into an
  // exit code.
  if (o.to == "onvif") return to_onvif(in, scene, o);
  if (o.to == "area") return to_area(in, scene, o);
  return to_xml(in, scene, o);
}

// The frames of a document of several into the directory out, one file each: frame-1.xml, ...
int to_directory(const std::string &in, const std::vector<libscene::Scene> &frames,
                 const ConvertOptions &o, const std::string &out) {
  // Each frame is written before the next is converted, so the first failure ends the loop with
  // the earlier files already in place.
  for (size_t f = 0; f < frames.size(); ++f) {
    auto bytes = converted(in + " frame " + std::to_string(f + 1), frames[f], o);
    const std::string path = out + "/frame-" + std::to_string(f + 1) + "." + std::string(o.to);
    if (!bytes || !write_file(path, *bytes)) return kBadInput;
  }
  return kDone;
}

// The frames as one stream: XML documents one per line (each is written as one line), areas
// back to back, as publish reads them; ONVIF as one document of all the frames, a recording.
int to_stream(const std::string &in, const std::vector<libscene::Scene> &frames,
              const ConvertOptions &o, const char *out) {
  // Several ONVIF documents back to back would have several roots, so the frames go into one
  // document. A single frame takes the common path below, where to_onvif gives the more detailed
  // message.
  if (o.to == "onvif" && frames.size() > 1) {
    auto document = onvif_document(frames, o.image, o.no_classes ? ONVIF_NO_CLASSES : 0);
    if (!document) {
      report(in, "the frames cannot be written as ONVIF");
      return kBadInput;
    }
    return write_file(out, bytes_of(*document)) ? kDone : kBadInput;
  }
  // Everything is gathered in memory first, so a frame that fails to convert returns before OUT is
  // touched.
  Bytes stream;
  for (size_t f = 0; f < frames.size(); ++f) {
    auto bytes =
        converted(frames.size() > 1 ? in + " frame " + std::to_string(f + 1) : in, frames[f], o);
    if (!bytes) return kBadInput;
    stream.insert(stream.end(), bytes->begin(), bytes->end());
    // The newline ends each XML document of several, the last included. Areas are binary and get
    // no separator, and a single document is written just as converted.
    if (frames.size() > 1 && o.to != "area") stream.push_back(std::byte{'\n'});
  }
  return write_file(out, stream) ? kDone : kBadInput;
}

int run_convert(CommandLine &line, int argc, char **argv) {
  ConvertOptions o;
  if (!parse(line, argc, argv, o)) return kBadUsage;
  const std::string in = shown_name(argv[1]);
  int exit_code = kDone;
  // On failure load sets exit_code, which is passed on unchanged.
  auto loaded = load(line, argv[1], o.read, exit_code, o.image);
  if (!loaded) return exit_code;
  std::vector<libscene::Scene> &frames = loaded->frames;
  if (o.frame != kUnset) {
    if (static_cast<size_t>(o.frame) > frames.size()) {
      report(in, "has " + std::to_string(frames.size()) + " frame" +
                     (frames.size() == 1 ? "" : "s") + ", no frame " + std::to_string(o.frame));
      return kBadInput;
    }
    // The chosen frame is moved out before the vector that holds it is replaced. From here on
    // there is one frame, so --frame never leads to the directory branch and messages carry no
    // frame number.
    std::vector<libscene::Scene> one;
    one.push_back(std::move(frames[static_cast<size_t>(o.frame) - 1]));
    frames = std::move(one);
  }
  const std::string out = argv[2];
  struct stat info;
  // stat follows symbolic links, so a link to a directory counts as one. An OUT that does not
  // exist yet is taken as a file, not created as a directory.
  if (frames.size() > 1 && out != "-" && ::stat(out.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return to_directory(in, frames, o, out);
  return to_stream(in, frames, o, argv[2]);
}

constexpr Command kCommands[] = {
    {.name = "convert",
     .parameters = "IN OUT",
     .brief = "Convert a scene between XML, ONVIF and area",
     .summary = "Converts the scene in IN (XML, ONVIF or area) to OUT (\"-\": standard "
                "output), which is written only when the whole conversion succeeded.",
     .description =
         "An area needs a box, a polygon and a velocity on every object unless --no-box,\n"
         "--no-polygon or --no-velocity leave them out of it. The objects' classes go into\n"
         "every form; --no-classes leaves them out, for readers before libscene 0.2 (an\n"
         "XML object of classes alone is then left out too). --image gives the image whose\n"
         "pixels the scene's coordinates count, for ONVIF input and output alike.\n\n"
         "An ONVIF document (tt:MetadataStream) of several frames gives every frame: into a\n"
         "directory OUT one file each (frame-1.xml, frame-2.xml, ...), else one stream (XML\n"
         "a document per line, areas back to back, ONVIF one document of all the frames);\n"
         "--frame N converts the Nth alone. IN may also be the JSON of dump --json.\n\n"
         "OUT is never lost: a regular file is replaced at once when the whole result is on "
         "disk (its\nmode and owner kept, no temporary left even by SIGKILL); a symbolic link "
         "is followed; a FIFO\nor device is written directly; a read-only file is refused; a "
         "file with several hard links\nis replaced under this name only, the other names "
         "keeping the old content.",
     .values_help = true,
     .run = run_convert},
};

}  // namespace

// The span refers to the static table, so it stays valid for the whole run.
std::span<const Command> convert_commands() { return kCommands; }

}  // namespace scenetool
