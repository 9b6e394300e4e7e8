// scenetool dump and validate: what the scenes of files hold, and what is wrong with them where.
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/commands.hh"
#include "tools/input.hh"
#include "tools/listing.hh"

namespace scenetool {
namespace {

int run_dump(CommandLine &line, int argc, char **argv) {
  gboolean as_json = FALSE;
  line.add("json", G_OPTION_ARG_NONE, &as_json, "Print JSON instead of a listing");
  ReadOptions read;
  read.add_to(line);
  if (!line.parse(argc, argv, 1, INT_MAX) || !read.check(line)) return kBadUsage;
  const bool several = argc > 2;
  int result = kDone;
  for (int i = 1; i < argc; ++i) {
    int exit_code = kDone;
    auto loaded = load(line, argv[i], read, exit_code);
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

// One file of validate: its findings, its scene, and the exit code it calls for.
int validate(const CommandLine &line, const char *path, const ReadOptions &read, bool strict) {
  const std::string name = shown_name(path);
  int exit_code = kDone;
  auto input = read_input(line, path, read, exit_code);
  if (!input) return exit_code;
  // What load_scene refuses before reading (no bytes, a NUL) it reports itself, as it
  // reports areas and ONVIF documents.
  const std::string_view text(reinterpret_cast<const char *>(input->bytes.data()),
                              input->bytes.size());
  int warnings = 0;
  if (input->form == Form::kXml && !text.empty() && text.find('\0') == text.npos &&
      !is_onvif(text)) {
    warnings = print_findings(name, *input);
    if (warnings < 0) return kBadInput;
  }
  auto scene = load_scene(name, input->bytes, input->form, input->frac_bits);
  if (!scene) return kBadInput;
  const int objects = scene->object_count(), events = scene->event_count();
  std::printf("%s: a scene of %d object%s and %d event%s\n", name.c_str(), objects,
              objects == 1 ? "" : "s", events, events == 1 ? "" : "s");
  if (strict && warnings > 0) {
    report(name, "has " + std::to_string(warnings) + " warning" + (warnings == 1 ? "" : "s") +
                     ", which --strict refuses");
    return kBadInput;
  }
  return kDone;
}

int run_validate(CommandLine &line, int argc, char **argv) {
  gboolean strict = FALSE;
  line.add("strict", G_OPTION_ARG_NONE, &strict, "Refuse a file with a warning too");
  ReadOptions read;
  read.add_to(line);
  if (!line.parse(argc, argv, 1, INT_MAX) || !read.check(line)) return kBadUsage;
  int result = kDone;
  for (int i = 1; i < argc; ++i) {
    const int exit_code = validate(line, argv[i], read, strict != FALSE);
    if (exit_code == kBadUsage) return kBadUsage;
    if (exit_code != kDone) result = exit_code;
  }
  std::fflush(stdout);
  return result;
}

constexpr Command kCommands[] = {
    {.name = "dump",
     .parameters = "FILE...",
     .brief = "Print the scenes in XML documents or areas",
     .summary = "Prints the scene in each FILE (\"-\": standard input), an XML document or an "
                "area, told apart by its first bytes.",
     .description = "Fixed-point values are shown as the real numbers they stand for; objects, "
                    "events and the parts of\nan event in the order in which the file holds them. "
                    "With --json the scene is one JSON object\nwith the members frac_bits, time, "
                    "pan, tilt, zoom, objects and events; absent properties are left\nout. With "
                    "several files, each listing begins with a line \"==> FILE <==\" and each JSON "
                    "object\nwith a member \"file\"; a file that cannot be read is reported and "
                    "the others are shown (exit 1).",
     .values_help = true,
     .run = run_dump},
    {.name = "validate",
     .parameters = "FILE...",
     .brief = "Check that files hold scenes, and say what is wrong where",
     .summary = "Checks that each FILE (\"-\": standard input) holds a scene, read as "
                "scene_deserialize reads it,\nand prints what the reader finds, with its line "
                "and column.",
     .description =
         "Each finding is one line on standard error, FILE:LINE:COL: error: ... or\n"
         "FILE:LINE:COL: warning: ... (the column counts bytes); after an error come the "
         "reader's own\nlines. A file that holds a scene gets \"FILE: a scene of N objects and M "
         "events\" on standard\noutput. An error is what makes the reader refuse the document; a "
         "warning is what it accepts\nbut may not read as meant: a value beyond its field, a "
         "number read only in part, an\nattribute or element it ignores, an object it drops "
         "(negative or repeated id), a namespace\nother than the format's, an empty polygon. "
         "Exit 1 when a file has an error, with --strict\nalso when it has a warning.\n\n"
         "schema/vanu.xsd describes the same format for general XML tools (xmllint --schema): "
         "a\ndocument the schema accepts, in the format's namespace, is one the reader accepts. "
         "--strict\nrefuses at least what the schema refuses for such documents, and also what "
         "no schema sees:\nvalues beyond their fields at F fraction bits, repeated ids. Areas "
         "and ONVIF documents are\nchecked by reading them whole; they have no warnings.",
     .values_help = true,
     .run = run_validate},
};

}  // namespace

std::span<const Command> inspect_commands() { return kCommands; }

}  // namespace scenetool
