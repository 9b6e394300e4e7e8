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
  // The order matters: check reads the values that parse has stored, and the short circuit skips
  // it when parsing fails.
  if (!line.parse(argc, argv, 1, INT_MAX) || !read.check(line)) return kBadUsage;
  // Operands start at argv[1], so two files make argc 3. A single file goes unnamed in the output.
  const bool several = argc > 2;
  bool first = true;
  int result = kDone;
  for (int i = 1; i < argc; ++i) {
    int exit_code = kDone;
    auto loaded = load(line, argv[i], read, exit_code);
    if (!loaded) {
      // A usage error ends the command at once, though files before it may already be printed. Any
      // other failure is remembered in result, which later successes do not reset, and the next
      // file is tried.
      if (exit_code == kBadUsage) return kBadUsage;
      result = exit_code;
      continue;
    }
    const Order order = file_order(loaded->form);
    const std::string name = several ? shown_name(argv[i]) : std::string();
    const size_t frames = loaded->frames.size();
    for (size_t f = 0; f < frames; ++f) {
      // The frames of a document of several are numbered from 1.
      const int frame = frames > 1 ? static_cast<int>(f + 1) : 0;
      const libscene::Scene &scene = loaded->frames[f];
      std::string text = as_json ? json(scene, order, name, frame) : listing(scene, order);
      std::string label = name;
      // The label joins the file name and the frame, each only where there are several: "a.xml
      // frame 2 of 3" among several files, "frame 2 of 3" for one file, and empty for one file
      // with one scene, which then gets no header.
      if (frame > 0) {
        label += (label.empty() ? "frame " : " frame ") + std::to_string(frame) + " of " +
                 std::to_string(frames);
      }
      if (!as_json && !label.empty()) {
        // The blank line separates a header from the output before it. A file that failed to load
        // leaves first true, so the first header printed never follows an empty line.
        text.insert(0, std::string(first ? "==> " : "\n==> ").append(label).append(" <==\n"));
      }
      first = false;
      // Failing to write ends the command rather than the file, since the remaining scenes go to
      // the same output.
      if (!write_file("-", std::as_bytes(std::span(text.data(), text.size())))) return kBadInput;
    }
  }
  return result;
}

// Every finding of scene_check_xml for an XML document read with frac_bits, one line each on
// stderr: "FILE:LINE:COL: error|warning: MESSAGE". False when the findings could not be had.
struct Found {
  int errors = 0, warnings = 0;
};
// Adds to the counts in found without resetting them, so a caller can pass the same object for
// each document of a stream and get totals for the file.
bool print_findings(const std::string &name, const std::string &text, uint32_t frac_bits,
                    uint32_t first_line, Found &found) {
  SceneXmlFinding *findings = nullptr;
  // A negative count means failure, and zero means no findings. The findings array is filled by
  // the library and goes back to it through scene_free_findings below.
  const int32_t count =
      scene_check_xml_flags(text.c_str(), frac_bits, SCENE_XML_CHECK_ALL, &findings);
  if (count < 0) {
    report(name, "cannot be checked: out of memory");
    return false;
  }
  std::string lines;
  for (int32_t i = 0; i < count; ++i) {
    const SceneXmlFinding &f = findings[i];
    const bool error = f.severity == SCENE_XML_ERROR;
    ++(error ? found.errors : found.warnings);
    lines += name + ":" + std::to_string(f.line + first_line - 1) + ":" + std::to_string(f.column) +
             (error ? ": error: " : ": warning: ") + f.message + "\n";
  }
  // Freeing is possible here because lines already holds copies of the messages.
  scene_free_findings(findings);
  std::fputs(lines.c_str(), stderr);
  return true;
}

// Adds a plain "s" for every number but 1: "0 errors", "1 error", "2 errors". It suits only words
// with that plural.
std::string counted(size_t n, const char *what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// One file of validate: its findings, its scenes, and the exit code it calls for.
int validate(const CommandLine &line, const char *path, const ReadOptions &read, bool strict) {
  const std::string name = shown_name(path);
  int exit_code = kDone;
  // read_input has already set the exit code for its failure, so it is passed on as it is; a bad
  // usage code makes run_validate stop.
  auto input = read_input(line, path, read, exit_code);
  if (!input) return exit_code;
  // What load_scenes refuses before reading (no bytes, a NUL) it reports itself, as it
  // reports areas and ONVIF documents.
  const std::string_view view(reinterpret_cast<const char *>(input->bytes.data()),
                              input->bytes.size());
  Found found;
  // The checker takes a C string, which would end at the first NUL and leave the rest of the file
  // unchecked, so such input skips this block and goes straight to load_scenes.
  if (input->form == Form::kXml && !view.empty() && view.find('\0') == view.npos &&
      !is_onvif(view)) {
    // One document, or a stream of them, one per line: each checked on its own.
    std::vector<std::pair<std::string_view, uint32_t>> documents = document_lines(view);
    if (documents.size() < 2) documents = {{view, 1}};
    XmlFracBits bits{};
    for (const auto &[document, first_line] : documents) {
      // The view points into the file's bytes and has no NUL at its end, which c_str() supplies
      // for the two calls below.
      const std::string text(document);
      const XmlFracBits fit = xml_frac_bits(text.c_str(), input->frac_bits);
      if (!print_findings(name, text, fit.bits, first_line, found)) return kBadInput;
      // Only the first document that wraps is kept for the message below. The loop still runs on,
      // so the findings of the later documents are printed too.
      if (fit.wraps && !bits.wraps) bits = fit;
    }
    // Errors are reported ahead of wrapping values, and either one ends the check before
    // load_scenes reads the file.
    if (found.errors > 0) {
      report(name, "is not a scene XML document (" + counted(found.errors, "error") + ")");
      return kBadInput;
    }
    // fit is negative when no number of fraction bits holds the values; otherwise the message
    // offers it as the most that can be given to --frac-bits.
    if (bits.wraps) {
      report(name, "holds values beyond their fields at " + std::to_string(bits.bits) +
                       " fraction bits" +
                       (bits.fit >= 0 ? "; every value fits with --frac-bits " +
                                            std::to_string(bits.fit) + " or fewer (auto finds it)"
                                      : "; no fraction bits hold them") +
                       ", --allow-wrap keeps the low bits");
      return kBadInput;
    }
  }
  // Forms that skipped the check above meet their first test here, and XML that passed it must
  // still load before it counts as a scene.
  auto scenes = load_scenes(name, input->bytes, input->form, input->frac_bits);
  if (!scenes) return kBadInput;
  size_t objects = 0, events = 0;
  for (const libscene::Scene &scene : *scenes) {
    objects += static_cast<size_t>(scene.object_count());
    events += static_cast<size_t>(scene.event_count());
  }
  // One scene gives "a.xml: a scene of 2 objects and 1 event, 8 fraction bits"; three frames give
  // "3 frames of" with the objects and events summed over them. The fraction bits shown are those
  // of the first scene.
  const std::string what =
      scenes->size() == 1 ? "a scene of " : counted(scenes->size(), "frame") + " of ";
  std::printf("%s: %s%s and %s, %u fraction bits\n", name.c_str(), what.c_str(),
              counted(objects, "object").c_str(), counted(events, "event").c_str(),
              scenes->front().frac_bits());
  // Comes after the summary, so a file refused by --strict still has its line on standard output.
  // Areas and ONVIF documents skip the counting and cannot fail here.
  if (strict && found.warnings > 0) {
    report(name, "has " + counted(static_cast<size_t>(found.warnings), "warning") +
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
    // Only failures are stored, so a good file after a bad one does not turn the exit code back to
    // kDone.
    if (exit_code != kDone) result = exit_code;
  }
  // The summaries go through printf's buffer, which is emptied here before the exit code is handed
  // back.
  std::fflush(stdout);
  return result;
}

// Each entry ties a command's name and help texts to the function that runs it. The help states
// exit codes and output formats, so a change in run_dump, validate or print_findings may need a
// change here.
constexpr Command kCommands[] = {
    {.name = "dump",
     .parameters = "FILE...",
     .brief = "Print the scenes in XML documents or areas",
     .summary = "Prints the scene in each FILE (\"-\": standard input), an XML document or an "
                "area, told apart by its first bytes.",
     .description =
         "Fixed-point values are shown as the real numbers they stand for; objects, "
         "events and the parts of\nan event in the order in which the file holds them. "
         "With --json the scene is one JSON object\nwith the members frac_bits, time, "
         "pan, tilt, zoom, objects and events; absent properties are left\nout. With "
         "several files, each listing begins with a line \"==> FILE <==\" and each JSON "
         "object\nwith a member \"file\"; a file that cannot be read is reported and "
         "the others are shown (exit 1).\nAn ONVIF document's frames are listed one by one, "
         "each under \"==> frame N of M <==\" (in JSON\nwith a member \"frame\"). A "
         "time in milliseconds since 1970 is also shown in UTC (JSON: \"utc\").",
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
         "FILE:LINE:COL: warning: ... (the column counts bytes); every error of a well-formed "
         "document\nis listed, up to 1000 findings. A file that holds a scene gets \"FILE: a "
         "scene of N objects and M\nevents, F fraction bits\" on standard output. An error is what "
         "makes the reader refuse the document; a "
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

// The span only points at kCommands, which lives as long as the program, so callers may keep it.
std::span<const Command> inspect_commands() { return kCommands; }

}  // namespace scenetool
