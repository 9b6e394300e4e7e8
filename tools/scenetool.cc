// scenetool: shows, checks and converts scenes in their XML and area forms.
//
// Exit codes: 0 done, 1 bad input (the message names the file), 2 bad usage.
#include <dlfcn.h>
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/onvif.h"
#include "tools/demo.hh"
#include "tools/files.hh"
#include "tools/listing.hh"
#include "tools/mqtt.hh"
#include "tools/render.hh"
#include "tools/ring.hh"
#include "tools/rtsp.hh"

namespace scenetool {
namespace {

constexpr int kDefaultFracBits = 8;
// The value of an integer option that was not given.
constexpr int kUnset = INT_MIN;
constexpr int kMaxFracBits = 31;
constexpr int kMaxPrecision = 10;

struct Command {
  const char *name;
  const char *parameters;  // after the options in the usage line
  const char *brief;       // for the list of commands
  const char *summary;
  int (*run)(int argc, char **argv);
};

// Parses the options of one command with GOption, which also answers --help. Returns false
// (after telling the user) when they are bad usage.
class Options {
 public:
  Options(const Command &command, const char *description) : command_(command) {
    context_.reset(g_option_context_new(command.parameters));
    g_option_context_set_summary(context_.get(), command.summary);
    // GLib keeps a copy.
    if (description != nullptr) g_option_context_set_description(context_.get(), description);
    entries_.reset(g_option_group_new(nullptr, nullptr, nullptr, nullptr, nullptr));
  }

  void add(const char *long_name, GOptionArg kind, void *value, const char *help,
           const char *placeholder = nullptr, char short_name = 0) {
    const GOptionEntry entry[] = {{long_name, short_name, 0, kind, value, help, placeholder},
                                  {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_option_group_add_entries(entries_.get(), entry);
  }

  // Leaves the operands in argc/argv (argv[0] first); requires `operands` of them, or from
  // `operands` to `most` (INT_MAX: any number).
  bool parse(int &argc, char **&argv, int operands, int most = -1) {
    if (most < operands) most = operands;
    g_option_context_set_main_group(context_.get(), entries_.release());
    const std::string program = std::string("scenetool ") + command_.name;
    g_set_prgname(program.c_str());
    GError *error = nullptr;
    if (!g_option_context_parse(context_.get(), &argc, &argv, &error)) {
      usage_error(error->message);
      g_error_free(error);
      return false;
    }
    if (argc - 1 < operands || argc - 1 > most) {
      usage_error(argc - 1 < operands ? "missing operand" : "too many operands");
      return false;
    }
    return true;
  }

  void usage_error(std::string_view what) const {
    std::fprintf(stderr, "scenetool %s: %.*s\nTry 'scenetool %s --help'.\n", command_.name,
                 static_cast<int>(what.size()), what.data(), command_.name);
  }

 private:
  struct ContextDeleter {
    void operator()(GOptionContext *c) const { g_option_context_free(c); }
  };
  struct GroupDeleter {
    void operator()(GOptionGroup *g) const { g_option_group_unref(g); }
  };
  const Command &command_;
  std::unique_ptr<GOptionContext, ContextDeleter> context_;
  std::unique_ptr<GOptionGroup, GroupDeleter> entries_;
};

// A string option's value, released with g_free.
struct OwnedString {
  gchar *value = nullptr;
  ~OwnedString() { g_free(value); }
  std::string_view view() const { return value != nullptr ? value : ""; }
};

// An option that was not given is in range: its default applies.
bool in_range(const Options &options, const char *name, int value, int high) {
  if (value == kUnset || (value >= 0 && value <= high)) return true;
  options.usage_error(std::string("--") + name + " must lie between 0 and " + std::to_string(high));
  return false;
}

constexpr char kFracBitsHelp[] = "Fraction bits for reading XML (default 8)";

// What every value means, for the help of the commands that read or write them.
constexpr char kValuesHelp[] =
    "Values are fixed-point with F fraction bits. Boxes, points and colours hold 16 bits:\n"
    "-2^(15-F) to 2^(15-F) less one step, so -128 to 127.99609375 at F = 8; a value beyond\n"
    "that keeps its low bits (640 reads as -128). Pixel coordinates need F <= 5 up to 1023\n"
    "(640x480), F <= 4 up to 2047 (1920x1080), F <= 3 up to 4095 (3840x2160). Pan, tilt, zoom\n"
    "and velocity hold 32 bits: -2^(31-F) to 2^(31-F) less one step. The time is an unsigned\n"
    "64-bit count, by convention milliseconds since 1970-01-01 00:00 UTC.";

// A command's help after its options, then what every value means.
std::string with_values_help(std::string_view text) {
  return std::string(text) + "\n\n" + kValuesHelp;
}

// The options of the commands that read scenes: --frac-bits and --max-bytes.
struct ReadOptions {
  int frac_bits = kUnset;
  gint64 max_bytes = -1;

  void add_to(Options &options) {
    options.add("frac-bits", G_OPTION_ARG_INT, &frac_bits, kFracBitsHelp, "F");
    options.add("max-bytes", G_OPTION_ARG_INT64, &max_bytes,
                "Refuse input longer than N bytes (default 268435456, 256 MiB)", "N");
  }
  bool check(const Options &options) {
    if (max_bytes == -1) max_bytes = kDefaultMaxBytes;
    if (max_bytes < 1) {
      options.usage_error("--max-bytes must be 1 or more");
      return false;
    }
    return in_range(options, "frac-bits", frac_bits, kMaxFracBits);
  }
};

// A scene and the form of the file it came from.
struct Loaded {
  libscene::Scene scene;
  Form form;
};

// The bytes of an operand file, their form and the fraction bits to read them with.
struct Input {
  std::vector<std::byte> bytes;
  Form form;
  uint32_t frac_bits;
};

// Reads the operand file and tells its form.
std::optional<Input> read_input(const Options &options, const std::string &path,
                                const ReadOptions &read, int &exit_code) {
  exit_code = kBadInput;
  auto bytes = read_file(path, read.max_bytes);
  if (!bytes) return std::nullopt;
  const Form form = detect_form(*bytes);
  if (form == Form::kArea && read.frac_bits != kUnset) {
    options.usage_error(shown_name(path) +
                        " is a scene area, which carries its own fraction bits; "
                        "--frac-bits applies to XML input");
    exit_code = kBadUsage;
    return std::nullopt;
  }
  const auto frac_bits =
      static_cast<uint32_t>(read.frac_bits != kUnset ? read.frac_bits : kDefaultFracBits);
  return Input{std::move(*bytes), form, frac_bits};
}

// Reads the operand file and makes a scene of it.
std::optional<Loaded> load(const Options &options, const std::string &path, const ReadOptions &read,
                           int &exit_code, ImageSize image = {}) {
  auto input = read_input(options, path, read, exit_code);
  if (!input) return std::nullopt;
  auto scene = load_scene(shown_name(path), input->bytes, input->form, input->frac_bits, image);
  if (!scene) return std::nullopt;
  return Loaded{std::move(*scene), input->form};
}

int run_demo(int argc, char **argv);

#ifndef SCENETOOL_WITH_RTSP
int rtsp_missing(const char *command) {
  std::fprintf(stderr,
               "scenetool %s: this scenetool was built without RTSP (it needs GStreamer's RTSP "
               "server, Debian libgstrtspserver-1.0-dev)\n",
               command);
  return kBadUsage;
}
}  // namespace
int run_serve(int, char **) { return rtsp_missing("serve"); }
int run_rtsp_subscribe(int, char **) { return rtsp_missing("subscribe"); }
namespace {
#endif

// An rtsp:// operand makes subscribe the RTSP client; without one it reads from a broker.
int run_any_subscribe(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (g_str_has_prefix(argv[i], "rtsp://") || g_str_has_prefix(argv[i], "RTSP://")) {
      return run_rtsp_subscribe(argc, argv);
    }
  }
  return run_subscribe(argc, argv);
}
int run_dump(int argc, char **argv);
int run_validate(int argc, char **argv);
int run_convert(int argc, char **argv);
int run_render(int argc, char **argv);

constexpr Command kCommands[] = {
    {"demo", "", "Walk a sample frame from producer to consumer",
     "Builds a sample scene, writes it as XML and as an area, reads both back and "
     "shows that the three agree.",
     run_demo},
    {"dump", "FILE...", "Print the scenes in XML documents or areas",
     "Prints the scene in each FILE (\"-\": standard input), an XML document or an "
     "area, told apart by its first bytes.",
     run_dump},
    {"validate", "FILE...", "Check that files hold scenes, and say what is wrong where",
     "Checks that each FILE (\"-\": standard input) holds a scene, read as scene_deserialize "
     "reads it,\nand prints what the reader finds, with its line and column.",
     run_validate},
    {"convert", "IN OUT", "Convert a scene between XML, ONVIF and area",
     "Converts the scene in IN (XML, ONVIF or area) to OUT (\"-\": standard "
     "output), which is written only when the whole conversion succeeded.",
     run_convert},
    {"render", "FILE", "Draw the scene as SVG or PNG",
     "Draws the scene in FILE into OUT: boxes, polygons, velocity arrows, ids and colour "
     "swatches of the objects,\nthe events in a legend, time, pan, tilt and "
     "zoom in a caption.",
     run_render},
    {"publish", "SOURCE...", "Publish scenes on an MQTT broker",
     "Publishes the scenes of each SOURCE on an MQTT topic.", run_publish},
    {"subscribe", "[rtsp://HOST:PORT/PATH]", "Read scenes from an MQTT broker or an RTSP source",
     "Reads the scenes published on an MQTT topic filter, or an RTSP source's metadata track.",
     run_any_subscribe},
    {"serve", "SOURCE...", "Serve scenes as the metadata track of an RTSP session",
     "Serves the scenes of a ring or of files to RTSP clients.", run_serve},
    {"ring", "create|publish|status|unlink NAME ...", "Create, feed and inspect a frame ring",
     "Makes a frame ring in shared memory, publishes scenes from files into it, shows its state.",
     run_ring},
    {"watch", "NAME", "List the frames of a ring as they come",
     "Lists the frames of a frame ring as they are published.", run_watch},
};

const Command &command_named(std::string_view name) {
  for (const Command &command : kCommands) {
    if (name == command.name) return command;
  }
  return kCommands[0];
}

int run_demo(int argc, char **argv) {
  Options options(command_named("demo"), nullptr);
  OwnedString xml, area;
  options.add("xml", G_OPTION_ARG_FILENAME, &xml.value, "Also write the XML to FILE", "FILE");
  options.add("area", G_OPTION_ARG_FILENAME, &area.value, "Also write the area to FILE", "FILE");
  if (!options.parse(argc, argv, 0)) return kBadUsage;
  return demo({std::string(xml.view()), std::string(area.view())});
}

int run_dump(int argc, char **argv) {
  const std::string description = with_values_help(
      "Fixed-point values are shown as the real numbers they stand for; objects, "
      "events and the parts of\nan event in the order in which the file holds them. "
      "With --json the scene is one JSON object\nwith the members frac_bits, time, "
      "pan, tilt, zoom, objects and events; absent properties are left\nout. With "
      "several files, each listing begins with a line \"==> FILE <==\" and each JSON "
      "object\nwith a member \"file\"; a file that cannot be read is reported and "
      "the others are shown (exit 1).");
  Options options(command_named("dump"), description.c_str());
  gboolean as_json = FALSE;
  options.add("json", G_OPTION_ARG_NONE, &as_json, "Print JSON instead of a listing");
  ReadOptions read;
  read.add_to(options);
  if (!options.parse(argc, argv, 1, INT_MAX) || !read.check(options)) return kBadUsage;
  const bool several = argc > 2;
  int result = kDone;
  for (int i = 1; i < argc; ++i) {
    int exit_code = kDone;
    auto loaded = load(options, argv[i], read, exit_code);
    if (!loaded) {
      if (exit_code == kBadUsage) return kBadUsage;
      result = exit_code;
      continue;
    }
    const Order order = file_order(loaded->form);
    const std::string name = several ? shown_name(argv[i]) : std::string();
    std::string text = as_json ? json(loaded->scene, order, name) : listing(loaded->scene, order);
    if (several && !as_json) {
      text.insert(0, std::string(i > 1 ? "\n==> " : "==> ").append(name).append(" <==\n"));
    }
    if (!write_file("-", std::as_bytes(std::span(text.data(), text.size())))) return kBadInput;
  }
  return result;
}

// The findings of scene_check_xml for an XML document, one line each on stderr:
// "FILE:LINE:COL: error|warning: MESSAGE". Returns the number of warnings, or -1 when the
// findings could not be had.
int print_findings(const std::string &name, const Input &input) {
  const std::string text(reinterpret_cast<const char *>(input.bytes.data()), input.bytes.size());
  SceneXmlFinding *findings = nullptr;
  const int32_t count = scene_check_xml(text.c_str(), input.frac_bits, &findings);
  if (count < 0) {
    report(name, "cannot be checked: out of memory");
    return -1;
  }
  std::string lines;
  int warnings = 0;
  for (int32_t i = 0; i < count; ++i) {
    const SceneXmlFinding &f = findings[i];
    const bool error = f.severity == SCENE_XML_ERROR;
    warnings += error ? 0 : 1;
    lines += name + ":" + std::to_string(f.line) + ":" + std::to_string(f.column) +
             (error ? ": error: " : ": warning: ") + f.message + "\n";
  }
  scene_free_findings(findings);
  std::fputs(lines.c_str(), stderr);
  return warnings;
}

int run_validate(int argc, char **argv) {
  const std::string description = with_values_help(
      "Each finding is one line on standard error, FILE:LINE:COL: error: ... or\n"
      "FILE:LINE:COL: warning: ... (the column counts bytes); after an error come the reader's "
      "own\nlines. A file that holds a scene gets \"FILE: a scene of N objects and M events\" "
      "on standard\noutput. An error is what makes the reader refuse the document; a warning "
      "is what it accepts\nbut may not read as meant: a value beyond its field, a number read "
      "only in part, an\nattribute or element it ignores, an object it drops (negative or "
      "repeated id), a namespace\nother than the format's, an empty polygon. Exit 1 when a "
      "file has an error, with --strict\nalso when it has a warning.\n\n"
      "schema/vanu.xsd describes the same format for general XML tools (xmllint --schema): a\n"
      "document the schema accepts, in the format's namespace, is one the reader accepts. "
      "--strict\nrefuses at least what the schema refuses for such documents, and also what "
      "no schema sees:\nvalues beyond their fields at F fraction bits, repeated ids. Areas and "
      "ONVIF documents are\nchecked by reading them whole; they have no warnings.");
  Options options(command_named("validate"), description.c_str());
  gboolean strict = FALSE;
  options.add("strict", G_OPTION_ARG_NONE, &strict, "Refuse a file with a warning too");
  ReadOptions read;
  read.add_to(options);
  if (!options.parse(argc, argv, 1, INT_MAX) || !read.check(options)) return kBadUsage;
  int result = kDone;
  for (int i = 1; i < argc; ++i) {
    const std::string name = shown_name(argv[i]);
    int exit_code = kDone;
    auto input = read_input(options, argv[i], read, exit_code);
    if (!input) {
      if (exit_code == kBadUsage) return kBadUsage;
      result = exit_code;
      continue;
    }
    // What load_scene refuses before reading (no bytes, a NUL) it reports itself, as it
    // reports areas and ONVIF documents.
    const std::string_view text(reinterpret_cast<const char *>(input->bytes.data()),
                                input->bytes.size());
    int warnings = 0;
    if (input->form == Form::kXml && !text.empty() && text.find('\0') == text.npos &&
        !is_onvif(text)) {
      warnings = print_findings(name, *input);
      if (warnings < 0) {
        result = kBadInput;
        continue;
      }
    }
    auto scene = load_scene(name, input->bytes, input->form, input->frac_bits);
    if (!scene) {
      result = kBadInput;
      continue;
    }
    const int objects = scene->object_count(), events = scene->event_count();
    std::printf("%s: a scene of %d object%s and %d event%s\n", name.c_str(), objects,
                objects == 1 ? "" : "s", events, events == 1 ? "" : "s");
    if (strict && warnings > 0) {
      report(name, "has " + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s") +
                       ", which --strict refuses");
      result = kBadInput;
    }
  }
  std::fflush(stdout);
  return result;
}

int run_convert(int argc, char **argv) {
  const std::string description = with_values_help(
      "An area needs a box, a polygon and a velocity on every object unless --no-box,\n"
      "--no-polygon or --no-velocity leave them out of it. ONVIF input (a\n"
      "tt:MetadataStream) gives its first frame; --image gives the image whose pixels\n"
      "the scene's coordinates count, for ONVIF input and output alike.\n\n"
      "OUT is never lost: a regular file is replaced at once when the whole result is on disk "
      "(its\nmode and owner kept, no temporary left even by SIGKILL); a symbolic link is "
      "followed; a FIFO\nor device is written directly; a read-only file is refused; a file "
      "with several hard links\nis replaced under this name only, the other names keeping the "
      "old content.");
  Options options(command_named("convert"), description.c_str());
  OwnedString to, image_text;
  ReadOptions read;
  int precision = kUnset;
  gboolean no_box = FALSE, no_polygon = FALSE, no_velocity = FALSE;
  options.add("to", G_OPTION_ARG_STRING, &to.value, "Form of OUT: xml, onvif or area (required)",
              "FORM");
  options.add("image", G_OPTION_ARG_STRING, &image_text.value,
              "Pixels of a WIDTHxHEIGHT image, not normalized ONVIF coordinates", "WxH");
  read.add_to(options);
  options.add("precision", G_OPTION_ARG_INT, &precision,
              "At most P decimal places in XML numbers (default: the fraction bits, up to 10: "
              "exact)",
              "P");
  options.add("no-box", G_OPTION_ARG_NONE, &no_box, "Leave boxes out of the area");
  options.add("no-polygon", G_OPTION_ARG_NONE, &no_polygon, "Leave polygons out of the area");
  options.add("no-velocity", G_OPTION_ARG_NONE, &no_velocity, "Leave velocities out of the area");
  if (!options.parse(argc, argv, 2)) return kBadUsage;
  if (to.view() != "xml" && to.view() != "area" && to.view() != "onvif") {
    options.usage_error(to.value == nullptr ? "--to xml, --to onvif or --to area is required"
                                            : "--to takes xml, onvif or area");
    return kBadUsage;
  }
  ImageSize image;
  if (image_text.value != nullptr) {
    unsigned width = 0, height = 0;
    char end = '\0';
    if (std::sscanf(image_text.value, "%ux%u%c", &width, &height, &end) != 2 || width == 0 ||
        height == 0) {
      options.usage_error("--image takes WIDTHxHEIGHT, both above 0, such as 1920x1080");
      return kBadUsage;
    }
    image = {width, height};
  }
  const bool to_area = to.view() == "area";
  if (!read.check(options) || !in_range(options, "precision", precision, kMaxPrecision)) {
    return kBadUsage;
  }
  const bool to_onvif = to.view() == "onvif";
  if (to_onvif && precision != kUnset) {
    options.usage_error("--precision applies to --to xml; ONVIF numbers are always exact");
    return kBadUsage;
  }
  if (to_area && precision != kUnset) {
    options.usage_error("--precision applies to --to xml");
    return kBadUsage;
  }
  if (!to_area && (no_box || no_polygon || no_velocity)) {
    options.usage_error("--no-box, --no-polygon and --no-velocity apply to --to area");
    return kBadUsage;
  }

  const std::string in = shown_name(argv[1]);
  int exit_code = kDone;
  auto loaded = load(options, argv[1], read, exit_code, image);
  if (!loaded) return exit_code;
  const libscene::Scene *scene = &loaded->scene;

  if (to_onvif) {
    ::Scene *raw = scene->get();
    const int32_t length = onvif_serialize(raw, nullptr, 0, image.width, image.height, 0);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length < 0 || onvif_serialize(raw, text.data(), static_cast<uint32_t>(length) + 1,
                                      image.width, image.height, 0) != length) {
      report(in,
             "the scene cannot be written as ONVIF (no time, more than 31 fraction bits, or "
             "an event the object tree cannot hold: a split or merge of fewer than two "
             "parts, a delete with parts, action 3)");
      return kBadInput;
    }
    return write_file(argv[2], std::as_bytes(std::span(text.data(), text.size()))) ? kDone
                                                                                   : kBadInput;
  }

  if (to_area) {
    const libscene::AreaParts parts{!no_box, !no_polygon, !no_velocity};
    for (const libscene::Object object : scene->objects()) {
      const char *missing = parts.box && !object.box()             ? "box"
                            : parts.polygon && !object.polygon()   ? "polygon"
                            : parts.velocity && !object.velocity() ? "velocity"
                                                                   : nullptr;
      if (missing != nullptr) {
        report(in, "object " + std::to_string(object.id()) + " has no " + missing +
                       ", which an area needs unless --no-" + missing + " leaves it out");
        return kBadInput;
      }
    }
    auto area = scene->to_area(parts);
    if (!area) {
      report(in, "the scene is too large for an area");
      return kBadInput;
    }
    return write_file(argv[2], *area) ? kDone : kBadInput;
  }

  if (scene->frac_bits() > static_cast<uint32_t>(kMaxFracBits)) {
    report(in, "has " + std::to_string(scene->frac_bits()) +
                   " fraction bits; XML is written with at most 31");
    return kBadInput;
  }
  const uint32_t places = precision != kUnset
                              ? static_cast<uint32_t>(precision)
                              : std::min(scene->frac_bits(), static_cast<uint32_t>(kMaxPrecision));
  auto xml = scene->to_xml(places);
  if (!xml) {
    report(in, "the scene cannot be written as XML (an event of the unnamed action 3?)");
    return kBadInput;
  }
  return write_file(argv[2], std::as_bytes(std::span(xml->data(), xml->size()))) ? kDone
                                                                                 : kBadInput;
}

// The tool's version and the running library's, with the file it was loaded from: a program
// may find another libscene.so.0 than the one it was built with.
void print_version() {
  std::printf("scenetool %s\n", LIBSCENE_VERSION);
  Dl_info info{};
  const bool found =
      dladdr(reinterpret_cast<void *>(&scene_version), &info) != 0 && info.dli_fname != nullptr;
  std::printf("libscene %s%s%s%s\n", scene_version(), found ? " (" : "",
              found ? info.dli_fname : "", found ? ")" : "");
}

// "W" "x" "H" as two positive numbers.
bool parse_size(std::string_view text, double &width, double &height) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto number = [](std::string_view part, double &value) {
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc() && end == part.data() + part.size() && value > 0 &&
           std::isfinite(value);
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

int run_render(int argc, char **argv) {
  Options options(
      command_named("render"),
      "Coordinates are drawn in scene units: the picture reaches from 0,0 to the farthest box\n"
      "or point (or --size), scaled to 800 pixels on its longer side (or --scale pixels per\n"
      "unit). A velocity arrow shows the distance covered in one unit of time (or in T units\n"
      "with --arrow-time). Colour entries are shown as full-range BT.601 YCbCr with Cb and Cr\n"
      "around 0, --color-max being full brightness (255 for 8-bit values, 100 for percent).\n"
      "The SVG is one self-contained file; a background image is embedded in it.");
  OwnedString out, background, size;
  gboolean png = FALSE;
  double scale = 0, color_max = 255, arrow_time = 1;
  ReadOptions read;
  options.add("output", G_OPTION_ARG_FILENAME, &out.value, "Write the drawing to OUT (required)",
              "OUT", 'o');
  options.add("png", G_OPTION_ARG_NONE, &png, "Write PNG instead of SVG");
  options.add("background", G_OPTION_ARG_FILENAME, &background.value,
              "Draw over IMAGE (PNG or JPEG), stretched over the picture", "IMAGE");
  options.add("size", G_OPTION_ARG_STRING, &size.value,
              "The picture's width and height in scene units (e.g. 1920x1080)", "WxH");
  options.add("scale", G_OPTION_ARG_DOUBLE, &scale, "Pixels per scene unit", "PX");
  options.add("arrow-time", G_OPTION_ARG_DOUBLE, &arrow_time,
              "Velocity arrows show the distance covered in T units of time (default 1)", "T");
  options.add("color-max", G_OPTION_ARG_DOUBLE, &color_max,
              "The colour value of full brightness (default 255)", "N");
  read.add_to(options);
  if (!options.parse(argc, argv, 1) || !read.check(options)) return kBadUsage;
  RenderOptions render;
  if (out.value == nullptr) {
    options.usage_error("-o OUT is required");
    return kBadUsage;
  }
  if (size.value != nullptr && !parse_size(size.view(), render.width, render.height)) {
    options.usage_error("--size takes WxH, two positive numbers such as 1920x1080");
    return kBadUsage;
  }
  if (!(scale >= 0) || !(color_max > 0) || !(arrow_time > 0)) {
    options.usage_error("--scale, --arrow-time and --color-max take positive numbers");
    return kBadUsage;
  }
  render.scale = scale;
  render.color_max = color_max;
  render.arrow_time = arrow_time;
  if (background.value != nullptr) {
    auto image = read_file(background.value, read.max_bytes);
    if (!image) return kBadInput;
    render.background = std::move(*image);
  }
  int exit_code = kDone;
  auto loaded = load(options, argv[1], read, exit_code);
  if (!loaded) return exit_code;
  auto drawing = render_svg(loaded->scene, file_order(loaded->form), render);
  if (!drawing) {
    report(background.value != nullptr ? background.view() : shown_name(argv[1]),
           background.value != nullptr ? "is neither a PNG nor a JPEG image"
                                       : "the drawing could not be written");
    return kBadInput;
  }
  if (png) {
    auto bytes = svg_to_png(*drawing);
    return bytes && write_file(std::string(out.view()), *bytes) ? kDone : kBadInput;
  }
  return write_file(std::string(out.view()),
                    std::as_bytes(std::span(drawing->svg.data(), drawing->svg.size())))
             ? kDone
             : kBadInput;
}

void print_usage(FILE *to) {
  std::fprintf(to,
               "Usage: scenetool COMMAND [OPTION...] [FILE...]\n\n"
               "Shows, checks, converts and draws libscene scenes (scene XML, ONVIF or\n"
               "areas), and carries them through frame rings and MQTT brokers.\n\n"
               "Commands:\n");
  for (const Command &command : kCommands) {
    std::fprintf(to, "  %-9s %s\n", command.name, command.brief);
  }
  std::fprintf(to,
               "\n'scenetool COMMAND --help' tells more of a command.\n"
               "Exit codes: 0 done, 1 bad input, 2 bad usage. 'scenetool --version' names "
               "the tool's and the library's versions.\n\n%s\n",
               kValuesHelp);
}

int run(int argc, char **argv) {
  // The character set only, for GLib's messages; numbers are read and written the same way in
  // every locale.
  std::setlocale(LC_CTYPE, "");
  if (argc < 2) {
    print_usage(stderr);
    return kBadUsage;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    if (argc > 2 && first == "help") {
      for (const Command &command : kCommands) {
        if (argv[2] != std::string_view(command.name)) continue;
        char help[] = "--help";
        char *args[] = {argv[2], help, nullptr};
        return command.run(2, args);
      }
      std::fprintf(stderr, "scenetool: no command named '%s'\nTry 'scenetool --help'.\n", argv[2]);
      return kBadUsage;
    }
    print_usage(stdout);
    return kDone;
  }
  if (first == "--version" || first == "-V") {
    print_version();
    return kDone;
  }
  for (const Command &command : kCommands) {
    if (first == command.name) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "scenetool: no command named '%s'\nTry 'scenetool --help'.\n", argv[1]);
  return kBadUsage;
}

}  // namespace
}  // namespace scenetool

int main(int argc, char **argv) {
  // Nothing may end the tool with an uncaught exception: a scene too large for the memory at
  // hand is bad input like any other.
  try {
    return scenetool::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fputs("scenetool: out of memory; --max-bytes bounds the input to read\n", stderr);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "scenetool: %s\n", e.what());
  }
  return scenetool::kBadInput;
}
