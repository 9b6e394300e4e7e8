// scenetool: shows, checks and converts scenes in their XML and area forms.
//
// Exit codes: 0 done, 1 bad input (the message names the file), 2 bad usage.
#include <glib.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/demo.hh"
#include "tools/files.hh"
#include "tools/listing.hh"
#include "tools/mqtt.hh"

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
    if (description != nullptr) g_option_context_set_description(context_.get(), description);
    entries_.reset(g_option_group_new(nullptr, nullptr, nullptr, nullptr, nullptr));
  }

  void add(const char *long_name, GOptionArg kind, void *value, const char *help,
           const char *placeholder = nullptr) {
    const GOptionEntry entry[] = {{long_name, 0, 0, kind, value, help, placeholder},
                                  {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_option_group_add_entries(entries_.get(), entry);
  }

  // Leaves the operands in argc/argv (argv[0] first); requires exactly `operands` of them.
  bool parse(int &argc, char **&argv, int operands) {
    g_option_context_set_main_group(context_.get(), entries_.release());
    const std::string program = std::string("scenetool ") + command_.name;
    g_set_prgname(program.c_str());
    GError *error = nullptr;
    if (!g_option_context_parse(context_.get(), &argc, &argv, &error)) {
      usage_error(error->message);
      g_error_free(error);
      return false;
    }
    if (argc - 1 != operands) {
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
  options.usage_error(std::string("--") + name + " must lie between 0 and " +
                      std::to_string(high));
  return false;
}

// Reads the operand file and makes a scene of it; frac_bits may be kUnset.
std::optional<libscene::Scene> load(const Options &options, const std::string &path,
                                    int frac_bits, int &exit_code) {
  exit_code = kBadInput;
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  const Form form = detect_form(*bytes);
  if (form == Form::kArea && frac_bits != kUnset) {
    options.usage_error(shown_name(path) +
                        " is a scene area, which carries its own fraction bits; "
                        "--frac-bits applies to XML input");
    exit_code = kBadUsage;
    return std::nullopt;
  }
  return load_scene(shown_name(path), *bytes, form,
                    static_cast<uint32_t>(frac_bits != kUnset ? frac_bits : kDefaultFracBits));
}

constexpr char kFracBitsHelp[] = "Fraction bits for reading XML (default 8)";

// The common part of the commands that read one file: --frac-bits, parsing, loading.
std::optional<libscene::Scene> parse_and_load(Options &options, int argc, char **argv,
                                              int &exit_code) {
  int frac_bits = kUnset;
  options.add("frac-bits", G_OPTION_ARG_INT, &frac_bits, kFracBitsHelp, "F");
  exit_code = kBadUsage;
  if (!options.parse(argc, argv, 1) || !in_range(options, "frac-bits", frac_bits, kMaxFracBits)) {
    return std::nullopt;
  }
  return load(options, argv[1], frac_bits, exit_code);
}

int run_demo(int argc, char **argv);
int run_dump(int argc, char **argv);
int run_validate(int argc, char **argv);
int run_convert(int argc, char **argv);

constexpr Command kCommands[] = {
    {"demo", "", "Walk a sample frame from producer to consumer",
     "Builds a sample scene, writes it as XML and as an area, reads both back and "
                 "shows that the three agree.", run_demo},
    {"dump", "FILE", "Print the scene in an XML document or an area",
     "Prints the scene in FILE (\"-\": standard input), an XML document or an "
                     "area, told apart by its first bytes.", run_dump},
    {"validate", "FILE", "Check that a file holds a scene",
     "Checks that FILE holds a scene: exit 0 when it does, 1 with the "
                         "reader's lines when not.", run_validate},
    {"convert", "IN OUT", "Convert a scene between XML and area",
     "Converts the scene in IN (XML or area) to OUT (\"-\": standard "
                          "output), which is written only when the whole conversion succeeded.",
     run_convert},
    {"publish", "SOURCE...", "Publish scenes on an MQTT broker",
     "Publishes the scenes of each SOURCE on an MQTT topic.", run_publish},
    {"subscribe", "", "Read scenes from an MQTT broker",
     "Reads the scenes published on an MQTT topic filter.", run_subscribe},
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
  Options options(command_named("dump"),
                  "Fixed-point values are shown as the real numbers they stand for. With --json "
                  "the scene is one JSON object\nwith the members frac_bits, time, pan, tilt, "
                  "zoom, objects and events; absent properties are left out.");
  gboolean as_json = FALSE;
  options.add("json", G_OPTION_ARG_NONE, &as_json, "Print JSON instead of a listing");
  int exit_code = kDone;
  auto scene = parse_and_load(options, argc, argv, exit_code);
  if (!scene) return exit_code;
  const std::string text = as_json ? json(*scene) : listing(*scene);
  return write_file("-", std::as_bytes(std::span(text.data(), text.size()))) ? kDone : kBadInput;
}

int run_validate(int argc, char **argv) {
  Options options(command_named("validate"), nullptr);
  int exit_code = kDone;
  auto scene = parse_and_load(options, argc, argv, exit_code);
  if (!scene) return exit_code;
  const int objects = scene->object_count(), events = scene->event_count();
  std::printf("%s: a scene of %d object%s and %d event%s\n", shown_name(argv[1]).c_str(), objects,
              objects == 1 ? "" : "s", events, events == 1 ? "" : "s");
  return kDone;
}

int run_convert(int argc, char **argv) {
  Options options(command_named("convert"),
                  "An area needs a box, a polygon and a velocity on every object unless --no-box,\n"
                  "--no-polygon or --no-velocity leave them out of it.");
  OwnedString to;
  int frac_bits = kUnset, precision = kUnset;
  gboolean no_box = FALSE, no_polygon = FALSE, no_velocity = FALSE;
  options.add("to", G_OPTION_ARG_STRING, &to.value, "Form of OUT: xml or area (required)",
              "FORM");
  options.add("frac-bits", G_OPTION_ARG_INT, &frac_bits, kFracBitsHelp, "F");
  options.add("precision", G_OPTION_ARG_INT, &precision,
              "At most P decimal places in XML numbers (default: the fraction bits, up to 10: "
              "exact)",
              "P");
  options.add("no-box", G_OPTION_ARG_NONE, &no_box, "Leave boxes out of the area");
  options.add("no-polygon", G_OPTION_ARG_NONE, &no_polygon, "Leave polygons out of the area");
  options.add("no-velocity", G_OPTION_ARG_NONE, &no_velocity, "Leave velocities out of the area");
  if (!options.parse(argc, argv, 2)) return kBadUsage;
  if (to.view() != "xml" && to.view() != "area") {
    options.usage_error(to.value == nullptr ? "--to xml or --to area is required"
                                            : "--to takes xml or area");
    return kBadUsage;
  }
  const bool to_area = to.view() == "area";
  if (!in_range(options, "frac-bits", frac_bits, kMaxFracBits) ||
      !in_range(options, "precision", precision, kMaxPrecision)) {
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
  auto scene = load(options, argv[1], frac_bits, exit_code);
  if (!scene) return exit_code;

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
  const uint32_t places =
      precision != kUnset ? static_cast<uint32_t>(precision)
                     : std::min(scene->frac_bits(), static_cast<uint32_t>(kMaxPrecision));
  auto xml = scene->to_xml(places);
  if (!xml) {
    report(in, "the scene cannot be written as XML (an event of the unnamed action 3?)");
    return kBadInput;
  }
  return write_file(argv[2], std::as_bytes(std::span(xml->data(), xml->size()))) ? kDone
                                                                                 : kBadInput;
}

void print_usage(FILE *to) {
  std::fprintf(to, "Usage: scenetool COMMAND [OPTION...] [FILE...]\n\n"
                   "Shows, checks and converts libscene scenes, as scene XML or as scene areas.\n\n"
                   "Commands:\n");
  for (const Command &command : kCommands) {
    std::fprintf(to, "  %-9s %s\n", command.name, command.brief);
  }
  std::fprintf(to, "\n'scenetool COMMAND --help' tells more of a command.\n"
                   "Exit codes: 0 done, 1 bad input, 2 bad usage.\n");
}

}  // namespace
}  // namespace scenetool

int main(int argc, char **argv) {
  using namespace scenetool;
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
  if (first == "--version") {
    std::printf("scenetool %s\n", LIBSCENE_VERSION);
    return kDone;
  }
  for (const Command &command : kCommands) {
    if (first == command.name) return command.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "scenetool: no command named '%s'\nTry 'scenetool --help'.\n", argv[1]);
  return kBadUsage;
}
