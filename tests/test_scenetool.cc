// scenetool as its users run it: exit codes, messages that name the file, the two input forms,
// and output that appears whole or not at all.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libscene/scene.h"
#include "tests/run_program.hh"

namespace {

namespace fs = std::filesystem;
using libscene::testing::ProgramResult;
using libscene::testing::RunProgram;

class ScenetoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("scenetool-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    // The demo's sample, in both forms, is the input of most tests.
    ProgramResult demo = Tool({"demo", "--xml", Path("sample.xml"), "--area", Path("sample.area")});
    ASSERT_EQ(demo.exit_code, 0) << demo.err;
    demo_out_ = demo.out;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string &name) const { return (dir_ / name).string(); }

  static ProgramResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SCENETOOL_PATH);
    return RunProgram(args);
  }
  // A command line for sh, for pipes and redirections; TOOL stands for the tool.
  ProgramResult Shell(const std::string &command) const {
    return RunProgram(
        {"/bin/sh", "-c",
         "cd '" + dir_.string() + "' || exit 99; TOOL='" SCENETOOL_PATH "'; " + command});
  }

  std::string Read(const std::string &name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void Write(const std::string &name, const std::string &content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  size_t FileCount() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string demo_out_;
};

TEST_F(ScenetoolTest, DemoShowsTheThreeFormsAgree) {
  EXPECT_NE(demo_out_.find("The scene, its XML and its area agree."), std::string::npos);
  EXPECT_NE(demo_out_.find(Read("sample.xml")), std::string::npos);
  EXPECT_NE(demo_out_.find("event split  object 5  parts 3, 4"), std::string::npos);
  // 398 bytes without the classes, 77 with them.
  EXPECT_EQ(Read("sample.area").size(), 475u);
}

TEST_F(ScenetoolTest, DumpTellsTheFormsApartAndListsInTheFilesOrder) {
  ProgramResult xml = Tool({"dump", Path("sample.xml")});
  ProgramResult area = Tool({"dump", Path("sample.area")});
  ProgramResult piped = Shell("$TOOL dump - < sample.area");
  ASSERT_EQ(xml.exit_code, 0) << xml.err;
  ASSERT_EQ(area.exit_code, 0) << area.err;
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, area.out);
  EXPECT_NE(area.out.find("  pan   -32.5\n"), std::string::npos);
  EXPECT_NE(area.out.find("  polygon   (12.5, 40) (20.75, 40) (20.75, 62) (12.5, 62)\n"),
            std::string::npos);

  // The XML document holds objects 1 to 4 and a split into 4 and 3; the area, written from the
  // scene that document reads into, holds them the other way round.
  const auto order = [](const std::string &text) {
    std::string seen;
    for (size_t at = text.find("\nobject "); at != std::string::npos;
         at = text.find("\nobject ", at + 1)) {
      seen += text[at + 8];
    }
    return seen;
  };
  EXPECT_EQ(order(xml.out), "1234");
  EXPECT_EQ(order(area.out), "4321");
  EXPECT_NE(xml.out.find("event split  object 5  parts 4, 3\nevent merge"), std::string::npos);
  EXPECT_NE(area.out.find("event delete  object 6\nevent merge  object 1  parts 1, 6\n"
                          "event split  object 5  parts 3, 4\n"),
            std::string::npos);

  // A document that begins with a byte order mark is still XML.
  Write("bom.xml", "\xEF\xBB\xBF" + Read("sample.xml"));
  EXPECT_EQ(Tool({"dump", Path("bom.xml")}).out, xml.out);
}

TEST_F(ScenetoolTest, DumpJsonServesScripts) {
  struct Case {
    const char *input;
    const char *check;
  };
  const Case kCases[] = {
      {"sample.xml", ".frac_bits == 8 and .time == 1718035200040 and .pan == -32.5 and .zoom == 2"},
      {"sample.xml", "[.objects[].id] == [1, 2, 3, 4]"},
      {"sample.xml",
       ".objects[0].box == {\"x\": 12.5, \"y\": 40, \"width\": 8.25, \"height\": 22}"},
      {"sample.xml",
       ".objects[0].colors[1].coverage == 0.375 and (.objects[3].polygon | length) == 3"},
      {"sample.xml", "[.events[].action] == [\"split\", \"merge\", \"delete\"]"},
      {"sample.xml", ".events[0].parts == [4, 3] and (.events[2] | has(\"parts\") | not)"},
      {"sample.xml", "has(\"file\") | not"},
      {"sample.area", "[.objects[].id] == [4, 3, 2, 1] and .objects[3].box.width == 8.25"},
      {"sample.area", "[.events[].action] == [\"delete\", \"merge\", \"split\"]"},
      {"sample.area", ".events[2].parts == [3, 4]"},
      {"sample.xml",
       ".objects[0].classes == [{\"type\": \"Human\", \"likelihood\": 0.92}, "
       "{\"type\": \"Animal\", \"likelihood\": 0.05}]"},
      {"sample.area", ".objects[0].classes == [{\"type\": \"Bike\", \"likelihood\": 0.81}]"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.input) + ": " + c.check);
    ProgramResult r =
        Shell(std::string("$TOOL dump --json ") + c.input + " | jq -e '" + c.check + "'");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

TEST_F(ScenetoolTest, DumpShowsSeveralFilesAndGoesOnAfterABadOne) {
  Write("bad.xml", "<scene/>");
  const std::string xml = Path("sample.xml"), bad = Path("bad.xml"), area = Path("sample.area");
  ProgramResult listed = Tool({"dump", xml, bad, area});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "==> " + xml + " <==\n" + Tool({"dump", xml}).out + "\n==> " + area +
                            " <==\n" + Tool({"dump", area}).out);
  EXPECT_EQ(listed.err, "scenetool: " + bad + ":1:1: error: scene has 0 child elements, not 1\n");

  ProgramResult json = Shell(
      "$TOOL dump --json sample.xml sample.area | jq -se 'map(.file) == "
      "[\"sample.xml\", \"sample.area\"] and .[1].objects[0].id == 4'");
  EXPECT_EQ(json.exit_code, 0) << json.out << json.err;
}

TEST_F(ScenetoolTest, InputBeyondMaxBytesIsRefusedBeforeItIsRead) {
  const std::string xml = Path("sample.xml");
  const std::string limit = std::to_string(Read("sample.xml").size() - 1);
  ProgramResult file = Tool({"dump", "--max-bytes", limit, xml});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.err, "scenetool: " + xml + ": is larger than " + limit +
                          " bytes, the most that --max-bytes lets scenetool read\n");
  EXPECT_EQ(
      Tool({"validate", "--max-bytes", std::to_string(Read("sample.xml").size()), xml}).exit_code,
      0);

  // An endless stream stops at the limit instead of filling the memory.
  ProgramResult stream = Shell("yes '<scene>' | $TOOL dump --max-bytes 1000000 -");
  EXPECT_EQ(stream.exit_code, 1);
  EXPECT_EQ(stream.err,
            "scenetool: standard input: is larger than 1000000 bytes, the most "
            "that --max-bytes lets scenetool read\n");
}

TEST_F(ScenetoolTest, ValidateAcceptsScenesAndListsEveryError) {
  ProgramResult ok = Tool({"validate", Path("sample.xml")});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, Path("sample.xml") + ": a scene of 4 objects and 3 events, 8 fraction bits\n");
  EXPECT_EQ(ok.err, "");

  // Every error with its place, in the tool's words alone; then one line of the tool's. The
  // other commands name the first error the same way.
  struct Case {
    const char *content;
    std::vector<const char *> errors;  // after "FILE:"
  };
  const Case kCases[] = {
      {"<scenes/>", {"1:1: error: the root element is \"scenes\", not \"scene\""}},
      {"<scene>\n <frame>\n  <object><box x=\"1\"/></object>\n  <object id=\"2\"/>\n "
       "</frame></scene>",
       {"2:2: error: frame has no \"time\" attribute", "3:3: error: object has no \"id\" attribute",
        "3:11: error: box has no \"y\" attribute", "3:11: error: box has no \"width\" attribute",
        "3:11: error: box has no \"height\" attribute",
        "4:3: error: object has no child elements"}},
      {"<scene><frame time=\"1\">",
       {"1:24: error: not well-formed: document ends inside markup or an element"}},
      {"<scene><frame time=\"1\"></scene>",
       {"1:24: error: not well-formed: end tag does not match its start tag"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.content);
    Write("bad.xml", c.content);
    const std::string bad = Path("bad.xml");
    ProgramResult r = Tool({"validate", bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    std::string lines;
    for (const char *error : c.errors) lines += bad + ":" + error + "\n";
    const size_t n = c.errors.size();
    EXPECT_EQ(r.err, lines + "scenetool: " + bad + ": is not a scene XML document (" +
                         std::to_string(n) + (n == 1 ? " error)\n" : " errors)\n"));
    EXPECT_EQ(r.err.find("deserialize"), std::string::npos);
    ProgramResult dump = Tool({"dump", bad});
    EXPECT_EQ(dump.exit_code, 1);
    EXPECT_EQ(dump.err, "scenetool: " + bad + ":" + c.errors[0] + "\n");
  }
}

// For documents in the format's namespace, --strict refuses what the schema refuses, each of
// which the reader takes all the same: one case per rule of the schema that the reader does not
// enforce.
TEST_F(ScenetoolTest, ValidateStrictRefusesWhatTheSchemaRefuses) {
  const std::string box = "<box x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>";
  auto frame = [](const std::string &attributes, const std::string &children) {
    return "<scene xmlns=\"urn:libscene:scene:1\"><frame time=\"1\"" + attributes + ">" + children +
           "</frame></scene>";
  };
  auto object = [&](const std::string &attributes, const std::string &children) {
    return frame("", "<object id=\"1\"" + attributes + ">" + children + "</object>");
  };
  const std::string kCases[] = {
      // attributes and elements the schema does not declare
      "<scene xmlns=\"urn:libscene:scene:1\" a=\"1\"><frame time=\"1\"/></scene>",
      frame(" foo=\"1\"", ""),
      frame(" xmlns:p=\"urn:p\" p:a=\"1\"", ""),
      object(" foo=\"1\"", box),
      object("", "<box x=\"1\" y=\"2\" width=\"3\" height=\"4\" z=\"1\"/>"),
      object("", "<box x=\"1\" y=\"2\" width=\"3\" height=\"4\"><a/></box>"),
      object("", "<polygon><pt x=\"1\" y=\"2\"/></polygon>"),
      frame("", "<split id=\"1\"><p id=\"2\"/></split>"),
      frame("", "<object xmlns=\"urn:other\" id=\"1\">" + box + "</object>"),
      // character data in element-only content
      frame("", "hello"),
      object("", "x" + box),
      object("", "<![CDATA[x]]>" + box),
      object("", "<polygon><point x=\"1\" y=\"2\">t</point></polygon>"),
      // numbers beyond their types or in forms the types do not have
      object("", "<box x=\"1e3\" y=\"2\" width=\"3\" height=\"4\"/>"),
      object("", "<box x=\"0x10\" y=\"2\" width=\"3\" height=\"4\"/>"),
      object("", "<box x=\"nan\" y=\"2\" width=\"3\" height=\"4\"/>"),
      object("", "<box x=\"\" y=\"2\" width=\"3\" height=\"4\"/>"),
      object("", "<box x=\"1,5\" y=\"2\" width=\"3\" height=\"4\"/>"),
      object(" groupId=\"a\"", box),
      frame("", "<object id=\"3000000000\">" + box + "</object>"),
      frame("", "<object id=\" 1 \">" + box + "</object>"),
      frame("", "<object id=\"1.5\">" + box + "</object>"),
      frame("", "<delete id=\"x\"/>"),
      "<scene xmlns=\"urn:libscene:scene:1\"><frame time=\"-1\"/></scene>",
      "<scene xmlns=\"urn:libscene:scene:1\"><frame time=\"+1\"/></scene>",
      "<scene xmlns=\"urn:libscene:scene:1\"><frame time=\"18446744073709551616\"/></scene>",
      frame(" pan=\"1,5\"", ""),
  };
  std::vector<std::string> lint = {"xmllint", "--noout", "--schema", SCHEMA_PATH};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string name = "case" + std::to_string(i) + ".xml";
    Write(name, kCases[i]);
    lint.push_back(Path(name));
  }
  const ProgramResult schema = RunProgram(lint);
  ASSERT_NE(schema.exit_code, -1) << "xmllint did not run";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i]);
    const std::string path = Path("case" + std::to_string(i) + ".xml");
    EXPECT_NE(schema.err.find(path + " fails to validate"), std::string::npos) << schema.err;
    EXPECT_EQ(Tool({"validate", path}).exit_code, 0);
    const ProgramResult strict = Tool({"validate", "--strict", path});
    EXPECT_EQ(strict.exit_code, 1);
    EXPECT_NE(strict.err.find(path + ":1:"), std::string::npos) << strict.err;
  }
}

// Warnings leave the exit code 0 unless --strict asks; every file is checked, and the worst
// outcome is the exit code.
TEST_F(ScenetoolTest, ValidateWarnsWithPlacesAndStrictRefusesWarnings) {
  Write("odd.xml",
        "<scene xmlns=\"urn:libscene:scene:1\">\n<frame time=\"1\">\n"
        "  <object id=\"3\" grupId=\"2\"><box x=\"640\" y=\"2O\" width=\"1\" "
        "height=\"1\"/></object>\n"
        "</frame></scene>\n");
  const std::string odd = Path("odd.xml");
  const std::string warnings = odd + ":3:18: warning: object attribute \"grupId\" is ignored\n" +
                               odd +
                               ":3:34: warning: box x=\"640\" does not fit 16 bits at 8 fraction "
                               "bits (-128 to 127.99609375): "
                               "reads as -128\n" +
                               odd + ":3:42: warning: box y=\"2O\" is read only as far as \"2\"\n";
  // At F = 8 (given) the value beyond its field is a warning and refuses the file; --allow-wrap
  // reads it wrapped, as the library does.
  ProgramResult plain = Tool({"validate", "--frac-bits", "8", "--allow-wrap", odd});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, warnings);
  EXPECT_EQ(plain.out, odd + ": a scene of 1 object and 0 events, 8 fraction bits\n");
  ProgramResult given = Tool({"validate", "--frac-bits", "8", odd});
  EXPECT_EQ(given.exit_code, 1);
  EXPECT_EQ(given.err, warnings + "scenetool: " + odd +
                           ": holds values beyond their fields at 8 fraction bits; every value "
                           "fits with --frac-bits 5 or fewer (auto finds it), --allow-wrap keeps "
                           "the low bits\n");

  ProgramResult strict =
      Tool({"validate", "--strict", "--frac-bits", "8", "--allow-wrap", odd, Path("sample.xml")});
  EXPECT_EQ(strict.exit_code, 1);
  EXPECT_EQ(strict.err,
            warnings + "scenetool: " + odd + ": has 3 warnings, which --strict refuses\n");
  EXPECT_EQ(strict.out, odd + ": a scene of 1 object and 0 events, 8 fraction bits\n" +
                            Path("sample.xml") +
                            ": a scene of 4 objects and 3 events, 8 fraction bits\n");

  // A missing file does not stop the others; by default the fraction bits fit every value.
  ProgramResult several = Tool({"validate", Path("missing"), odd});
  EXPECT_EQ(several.exit_code, 1);
  EXPECT_EQ(several.err.find("640"), std::string::npos) << several.err;
  EXPECT_NE(several.err.find(Path("missing") + ": cannot be opened"), std::string::npos);
  EXPECT_EQ(several.out, odd + ": a scene of 1 object and 0 events, 5 fraction bits\n");
}

// text in UTF-16 or UTF-32 (ASCII only), with or without its byte order mark.
std::string Wide(std::string_view text, size_t width, bool big_endian, bool mark) {
  std::string out;
  const auto put = [&](char32_t c) {
    for (size_t i = 0; i < width; ++i)
      out += static_cast<char>(c >> (8 * (big_endian ? width - 1 - i : i)));
  };
  if (mark) put(0xFEFF);
  for (char c : text) put(static_cast<unsigned char>(c));
  return out;
}

TEST_F(ScenetoolTest, BadInputIsExitOneAndNamesTheFile) {
  const std::string area = Read("sample.area");
  const std::string doc = "<scene><frame time=\"1\"/></scene>";
  struct Case {
    std::string content;
    std::string message;
  };
  const Case kCases[] = {
      {"", "is empty"},
      {area.substr(0, 100), "holds no complete scene area in its 100 bytes"},
      {area.substr(0, 39), "holds no complete scene area in its 39 bytes"},
      {area + "tail", "holds a scene area of 475 bytes followed by 4 bytes that belong to none"},
      {std::string("<scene><frame time=\"1\"/></scene>\0", 33),
       "holds a NUL byte at offset 32, which no XML document holds"},
      // Named by their marks, or by the zero bytes of the first character.
      {Wide(doc, 2, false, true), "1:1: unsupported encoding: UTF-16"},
      {Wide(doc, 2, true, true), "1:1: unsupported encoding: UTF-16"},
      {Wide(doc, 2, false, false), "1:1: unsupported encoding: UTF-16"},
      {Wide(doc, 2, true, false), "1:1: unsupported encoding: UTF-16"},
      {Wide(doc, 4, false, true), "1:1: unsupported encoding: UTF-32"},
      {Wide(doc, 4, true, true), "1:1: unsupported encoding: UTF-32"},
      {Wide(doc, 4, false, false), "1:1: unsupported encoding: UTF-32"},
      {Wide(doc, 4, true, false), "1:1: unsupported encoding: UTF-32"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.message);
    Write("in", c.content);
    for (const char *command : {"dump", "validate"}) {
      ProgramResult r = Tool({command, Path("in")});
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_EQ(r.err, "scenetool: " + Path("in") + ": " + c.message + "\n") << command;
      EXPECT_EQ(r.out, "") << command;
    }
  }
  ProgramResult missing = Tool({"dump", Path("missing")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "scenetool: " + Path("missing") + ": cannot be opened: No such file or directory\n");
}

// Memory running out all the same is bad input with a line, not an uncaught exception.
TEST_F(ScenetoolTest, RunningOutOfMemoryIsOneLineAndExitOne) {
#ifdef SCENETOOL_SANITIZED
  GTEST_SKIP() << "a sanitized tool reserves more address space than the limit leaves";
#endif
  ProgramResult r =
      Shell("ulimit -v 400000 && yes | head -c 600000000 | $TOOL dump --max-bytes 1000000000 -");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "scenetool: out of memory; --max-bytes bounds the input to read\n");
}

TEST_F(ScenetoolTest, ConvertRoundTripsBetweenTheForms) {
  ASSERT_EQ(Tool({"convert", Path("sample.xml"), Path("out.area"), "--to", "area"}).exit_code, 0);
  EXPECT_EQ(Read("out.area"), Read("sample.area"));
  ASSERT_EQ(Tool({"convert", Path("sample.area"), Path("out.xml"), "--to", "xml"}).exit_code, 0);
  EXPECT_EQ(Read("out.xml"), Read("sample.xml"));  // 8 fraction bits print exactly with 8 places

  ASSERT_EQ(Tool({"convert", Path("sample.xml"), Path("lean.area"), "--to", "area", "--no-box",
                  "--no-polygon", "--no-velocity"})
                .exit_code,
            0);
  // Each of the 4 objects loses its box and velocity values (the slots stay, zeroed) and its 13
  // points in all.
  EXPECT_EQ(Read("lean.area").size(), 475u - 13 * 4);
  ProgramResult lean = Tool({"dump", Path("lean.area")});
  EXPECT_EQ(lean.out.find("box"), std::string::npos);
  EXPECT_NE(lean.out.find("color"), std::string::npos);

  ProgramResult coarse =
      Shell("$TOOL convert sample.area - --to xml --precision 1 | $TOOL dump --frac-bits 4 -");
  EXPECT_EQ(coarse.exit_code, 0) << coarse.err;
  EXPECT_NE(coarse.out.find("4 objects, 3 events, 4 fraction bits"), std::string::npos);
}

// Documents in pixels of a camera's image: read right without --frac-bits, refused with an F
// that cannot hold them (naming the F that can), wrapped only when asked.
TEST_F(ScenetoolTest, FractionBitsFitTheDocument) {
  const auto document = [](const char *x, const char *pan) {
    return std::string("<scene><frame time=\"1718035200040\" pan=\"") + pan +
           "\"><object id=\"1\"><box x=\"" + x +
           "\" y=\"540\" width=\"64\" height=\"128\"/></object></frame></scene>";
  };
  struct Case {
    std::string text;
    std::vector<std::string> options;
    int exit_code;
    std::string shown;  // in dump's listing, or the end of its error line
  };
  const Case kCases[] = {
      {document("1919.5", "0"), {}, 0, "x 1919.5  y 540"},  // 1920x1080: F = 4
      {document("640.25", "0"), {}, 0, "x 640.25  y 540"},
      {document("12.5", "-32.5"), {}, 0, "5 fraction bits"},  // 540 needs 5
      {document("3839", "0"), {}, 0, "3 fraction bits"},      // 3840x2160
      {document("1919.5", "0"), {"--frac-bits", "4"}, 0, "x 1919.5  y 540"},
      {document("1919.5", "0"),
       {"--frac-bits", "8"},
       1,
       ": reads as 127.5; every value fits with --frac-bits 4 or fewer (auto finds it), "
       "--allow-wrap keeps the low bits"},
      {document("1919.5", "0"), {"--frac-bits", "8", "--allow-wrap"}, 0, "x 127.5  y 28"},
      {document("40000", "0"), {}, 1, "no fraction bits hold it, --allow-wrap keeps the low bits"},
      {document("1", "9000000"), {"--frac-bits", "8"}, 1, "pan=\"9000000\" does not fit 32 bits"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text + " " + testing::PrintToString(c.options));
    Write("pixels.xml", c.text);
    std::vector<std::string> args = {"dump", Path("pixels.xml")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ProgramResult r = Tool(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::string &shown = c.exit_code == 0 ? r.out : r.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  }
  // The same for every command that reads XML: validate, convert, render.
  Write("pixels.xml", document("1919.5", "0"));
  const std::string in = Path("pixels.xml");
  EXPECT_EQ(Tool({"validate", in}).out,
            in + ": a scene of 1 object and 0 events, 4 fraction bits\n");
  EXPECT_NE(Tool({"convert", in, "-", "--to", "xml"}).out.find("<box x=\"1919.5\" y=\"540\""),
            std::string::npos);
  EXPECT_EQ(Tool({"render", in, "-o", Path("p.svg"), "--frac-bits", "8"}).exit_code, 1);
  EXPECT_EQ(Tool({"render", in, "-o", Path("p.svg")}).exit_code, 0);
}

// A recording's ONVIF document of several frames is read frame by frame by dump, convert and
// ring publish.
TEST_F(ScenetoolTest, EveryFrameOfAnOnvifDocument) {
  ASSERT_EQ(Tool({"convert", Path("sample.xml"), Path("one.onvif"), "--to", "onvif"}).exit_code, 0);
  // Three frames: the sample's frame, then two copies 40 and 80 ms later.
  std::string onvif = Read("one.onvif");
  const size_t frame = onvif.find("<tt:Frame "), end = onvif.find("</tt:Frame>") + 11;
  std::string frames;
  for (const char *later : {"40.040", "40.080"}) {
    std::string copy = onvif.substr(frame, end - frame);
    const size_t time = copy.find("00.040Z");
    ASSERT_NE(time, std::string::npos) << copy;
    copy.replace(time, 6, later);
    frames += copy;
  }
  onvif.insert(end, frames);
  Write("three.onvif", onvif);
  const std::string three = Path("three.onvif");

  ProgramResult dump = Tool({"dump", three});
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  EXPECT_EQ(dump.out.find("==> frame 1 of 3 <==\nscene  4 objects"), 0u) << dump.out;
  EXPECT_NE(dump.out.find("\n\n==> frame 3 of 3 <==\n"), std::string::npos);
  EXPECT_EQ(Shell("$TOOL dump --json three.onvif | jq -se 'map(.frame) == [1, 2, 3] and "
                  ".[2].utc == \"2024-06-10T16:00:40.080Z\"'")
                .exit_code,
            0);

  // One stream of documents, a directory of files, or one frame.
  ProgramResult stream = Tool({"convert", three, "-", "--to", "xml"});
  ASSERT_EQ(stream.exit_code, 0) << stream.err;
  EXPECT_EQ(std::count(stream.out.begin(), stream.out.end(), '\n'), 3);
  EXPECT_EQ(stream.out.substr(0, stream.out.find('\n')), Read("sample.xml"));
  fs::create_directory(Path("frames"));
  ASSERT_EQ(Tool({"convert", three, Path("frames"), "--to", "area"}).exit_code, 0);
  EXPECT_EQ(Read("frames/frame-1.area"), Read("sample.area"));
  EXPECT_TRUE(fs::exists(Path("frames/frame-3.area")));
  ProgramResult second = Tool({"convert", three, "-", "--to", "xml", "--frame", "2"});
  EXPECT_NE(second.out.find("time=\"1718035240040\""), std::string::npos) << second.out;
  ProgramResult fourth = Tool({"convert", three, "-", "--to", "xml", "--frame", "4"});
  EXPECT_EQ(fourth.exit_code, 1);
  EXPECT_EQ(fourth.err, "scenetool: " + three + ": has 3 frames, no frame 4\n");

  const std::string ring = "/scenetool-frames-" + std::to_string(getpid());
  ASSERT_EQ(Tool({"ring", "create", ring, "--slots", "8"}).exit_code, 0);
  ProgramResult again = Tool({"ring", "create", ring});  // the library's errno as the reason
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "scenetool: " + ring + ": cannot create the ring: File exists\n");
  ProgramResult published = Tool({"ring", "publish", ring, three});
  EXPECT_EQ(published.out, "frame 0: " + three + " frame 1\nframe 1: " + three +
                               " frame 2\nframe 2: " + three + " frame 3\n");
  ProgramResult watched = Tool({"watch", ring, "--count", "3"});
  EXPECT_NE(watched.out.find("frame 2: time 1718035240080, 4 objects"), std::string::npos)
      << watched.out;
  EXPECT_EQ(Tool({"ring", "unlink", ring}).exit_code, 0);
}

// watch --wait started before the ring exists waits for it, so two terminals work in any order.
TEST_F(ScenetoolTest, WatchWaitsForTheRing) {
  const std::string ring = "/scenetool-wait-" + std::to_string(getpid());
  ProgramResult r = Shell("timeout 20 $TOOL watch --wait " + ring +
                          " --count 1 > watch.out 2> watch.err & sleep 0.3; "
                          "$TOOL ring create " +
                          ring + " > /dev/null && $TOOL ring publish " + ring +
                          " sample.xml > /dev/null; wait $!; status=$?; $TOOL ring unlink " + ring +
                          "; exit $status");
  EXPECT_EQ(r.exit_code, 0) << Read("watch.err");
  EXPECT_EQ(Read("watch.out"), "frame 0: time 1718035200040, 4 objects, 3 events\n");
  EXPECT_EQ(Read("watch.err"), "scenetool: " + ring + ": waiting for the ring to be made\n");
  EXPECT_EQ(Tool({"watch", ring, "--count", "1"}).exit_code, 1);  // without --wait: at once
}

// What dump --json writes, convert reads back: the same scene, as strictly as the XML reader,
// each fault placed at the JSON object that holds it.
TEST_F(ScenetoolTest, JsonReadsBack) {
  ASSERT_EQ(Shell("$TOOL dump --json sample.xml > sample.json").exit_code, 0);
  EXPECT_EQ(Tool({"convert", Path("sample.json"), "-", "--to", "xml"}).out, Read("sample.xml"));
  EXPECT_EQ(Shell("$TOOL convert sample.json - --to onvif | $TOOL convert - - --to xml").out,
            Read("sample.xml"));
  // An array of scenes is a document of several frames.
  ProgramResult frames = Shell(
      "$TOOL dump --json sample.xml sample.xml | jq -s . | "
      "$TOOL convert - - --to xml");
  EXPECT_EQ(frames.out, Read("sample.xml") + "\n" + Read("sample.xml") + "\n") << frames.err;

  struct Case {
    const char *text;
    const char *error;  // after "FILE:"
  };
  const Case kCases[] = {
      {"{\"frac_bits\": 8,",
       "1:16: error: not JSON: unexpected character `,', expected string constant"},
      {"{\"time\": 1}", "1:1: error: scene has no \"frac_bits\" member"},
      {"{\"frac_bits\": 8, \"objects\": [\n {\"id\": 1, \"box\": {\"x\": 1, \"y\": 2, "
       "\"width\": 3}}]}",
       "2:19: error: box has no \"height\" member"},
      {"{\"frac_bits\": 8, \"objects\": [{\"id\": 1, \"box\": {\"x\": 640, \"y\": 2, "
       "\"width\": 3, \"height\": 4}}]}",
       "1:47: error: box \"x\" does not fit 16 bits at 8 fraction bits (-128 to 127.99609375)"},
      {"{\"frac_bits\": 8, \"objects\": [{\"id\": 1, \"speed\": 2}]}",
       "1:30: error: object has an unknown member \"speed\""},
      {"{\"frac_bits\": 8, \"objects\": [{\"id\": \"1\", \"velocity\": {\"x\": 1, \"y\": 1}}]}",
       "1:30: error: object \"id\" is not an integer"},
      {"{\"frac_bits\": 8, \"objects\": [{\"id\": 1}]}",
       "1:30: error: object 1 holds nothing (an object has a box, polygon, velocity, colour or "
       "class)"},
      {"{\"frac_bits\": 8, \"events\": [{\"action\": \"move\", \"object_id\": 1}]}",
       "1:29: error: event \"action\" is none of \"split\", \"merge\", \"delete\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    Write("bad.json", c.text);
    ProgramResult r = Tool({"convert", Path("bad.json"), "-", "--to", "xml"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "scenetool: " + Path("bad.json") + ":" + c.error + "\n");
  }
}

// The sample feeds of the tree are what scenetool feed makes, and read frame by frame in every
// form: a stream of XML documents, areas back to back, one ONVIF document.
TEST_F(ScenetoolTest, SampleFeedsAreTheToolsOwn) {
  for (const char *kind : {"typical", "busy"}) {
    SCOPED_TRACE(kind);
    const std::string k = kind;
    ProgramResult made = Tool({"feed", k, "--xml", Path(k + ".xml"), "--area", Path(k + ".area"),
                               "--onvif", Path(k + ".onvif")});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char *form : {".xml", ".area", ".onvif"}) {
      std::ifstream in(std::string(FEEDS_DIR) + "/" + k + form, std::ios::binary);
      const std::string stored{std::istreambuf_iterator<char>(in), {}};
      EXPECT_TRUE(stored == Read(k + form)) << form << ": run scenetool feed " << k;
    }
  }
  const std::string summary = ": 120 frames of 600 objects and 19 events";
  EXPECT_EQ(Tool({"validate", Path("typical.xml")}).out,
            Path("typical.xml") + summary + ", 4 fraction bits\n");
  EXPECT_EQ(Tool({"validate", Path("typical.area")}).out,
            Path("typical.area") + summary + ", 4 fraction bits\n");
  ProgramResult pixels = Shell("$TOOL convert typical.onvif - --to xml --image 1920x1080");
  EXPECT_EQ(pixels.out, Read("typical.xml")) << pixels.err;
  EXPECT_EQ(Shell("$TOOL convert typical.area - --to xml").out, Read("typical.xml"));

  // A fault in the stream is placed on its own line.
  std::string broken = Read("typical.xml");
  const size_t third = broken.find('\n', broken.find('\n') + 1) + 1;
  broken.insert(broken.find("<box", third) + 4, " z=\"1\"");
  broken.replace(broken.find(" height=", third), 8, " h=");
  Write("broken.xml", broken);
  ProgramResult r = Tool({"validate", Path("broken.xml")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find(Path("broken.xml") + ":3:"), 0u) << r.err;
}

TEST_F(ScenetoolTest, ConvertToOnvifAndBack) {
  // Told apart from scene XML by the root element; every value comes back exactly.
  ASSERT_EQ(Tool({"convert", Path("sample.xml"), Path("out.onvif"), "--to", "onvif"}).exit_code, 0);
  EXPECT_EQ(Read("out.onvif").find("<?xml version=\"1.0\"?><tt:MetadataStream "), 0u);
  ASSERT_EQ(Tool({"convert", Path("out.onvif"), Path("back.xml"), "--to", "xml"}).exit_code, 0);
  EXPECT_EQ(Read("back.xml"), Read("sample.xml"));
  EXPECT_EQ(Tool({"dump", Path("out.onvif")}).out, Tool({"dump", Path("sample.xml")}).out);
  // Pixels of an image go out normalized and come back as the same pixels.
  ProgramResult pixels = Shell(
      "$TOOL convert sample.area - --to onvif --image 704x576 | "
      "$TOOL convert - - --to xml --image 704x576");
  EXPECT_EQ(pixels.exit_code, 0) << pixels.err;
  EXPECT_EQ(pixels.out, Read("sample.xml"));
  EXPECT_EQ(Read("out.onvif").find("tt:Transformation"), std::string::npos);  // none without it

  Write("bad.onvif",
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
        "<tt:VideoAnalytics><tt:Frame/></tt:VideoAnalytics></tt:MetadataStream>");
  ProgramResult bad = Tool({"convert", Path("bad.onvif"), Path("out"), "--to", "xml"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("bad.onvif: is refused as an ONVIF metadata stream at byte 83: a "
                         "tt:Frame has no UtcTime"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(Path("out")));
  // A value beyond its field says which fraction bits would hold it: 255 needs 7 or fewer.
  Write("bright.onvif",
        "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:VideoAnalytics>"
        "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\"><tt:Appearance>"
        "<tt:Color><tt:ColorCluster><tt:Color X=\"255\" Y=\"0\" Z=\"0\"/></tt:ColorCluster>"
        "</tt:Color></tt:Appearance></tt:Object></tt:Frame></tt:VideoAnalytics>"
        "</tt:MetadataStream>");
  bad = Tool({"dump", Path("bright.onvif"), "--frac-bits", "8"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("a value does not fit its fixed-point field (it fits with --frac-bits 7 "
                         "or fewer)"),
            std::string::npos)
      << bad.err;
}

TEST_F(ScenetoolTest, FailedConversionLeavesOutAsItWas) {
  Write("out", "kept");
  Write("nopolygon.xml",
        "<scene><frame time=\"1\"><object id=\"7\"><box x=\"1\" y=\"1\" width=\"1\" "
        "height=\"1\"/></object></frame></scene>");
  const size_t files = FileCount();
  ProgramResult r = Tool({"convert", Path("nopolygon.xml"), Path("out"), "--to", "area"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "scenetool: " + Path("nopolygon.xml") +
                       ": object 7 has no polygon, which an area needs unless --no-polygon "
                       "leaves it out\n");
  EXPECT_EQ(Read("out"), "kept");

  Write("bad.xml", "<scene><frame time=\"1\"><object id=\"1\"/></frame></scene>");
  EXPECT_EQ(Tool({"convert", Path("bad.xml"), Path("out"), "--to", "area"}).exit_code, 1);
  EXPECT_EQ(Read("out"), "kept");
  EXPECT_EQ(FileCount(), files + 1);  // bad.xml; no temporary file is left behind

  ProgramResult unwritable =
      Tool({"convert", Path("sample.xml"), Path("no/such/dir/out"), "--to", "area"});
  EXPECT_EQ(unwritable.exit_code, 1);
  const std::string line = "scenetool: " + Path("no/such/dir/out") + ": cannot be written: ";
  EXPECT_EQ(unwritable.err.rfind(line, 0), 0u) << unwritable.err;

  ASSERT_EQ(Tool({"convert", Path("nopolygon.xml"), Path("out"), "--to", "area", "--no-polygon",
                  "--no-velocity"})
                .exit_code,
            0);
  EXPECT_EQ(Read("out").size(), 40u + 40u);
}

// What convert does to what is already at OUT; the checks run in sh after the conversion.
TEST_F(ScenetoolTest, ConvertNeverDestroysWhatItDoesNotOwn) {
  struct Case {
    const char *name;
    const char *before;  // sets up OUT
    int exit_code;
    const char *message;  // the start of stderr ("" for none)
    const char *after;    // must exit 0
  };
  const Case kCases[] = {
      {"a new file gets the umask's mode", "umask 027", 0, "",
       "cmp out sample.area && [ \"$(stat -c %a out)\" = 640 ]"},
      {"an existing file keeps its mode", "echo old > out && chmod 600 out", 0, "",
       "cmp out sample.area && [ \"$(stat -c %a out)\" = 600 ]"},
      {"a symbolic link writes its target", "echo old > target && ln -s target out", 0, "",
       "[ -L out ] && cmp target sample.area"},
      {"a dangling link creates its target", "mkdir d && ln -s d/target out", 0, "",
       "[ -L out ] && cmp d/target sample.area"},
      // The shell's reader on descriptor 4 (opened while descriptor 3 is a writer, so that the
      // open does not wait) is there before the tool starts, and is drained after it ends.
      {"a FIFO is written, not replaced", "mkfifo out && exec 3<>out 4<out 3>&-", 0, "",
       "[ -p out ] && cmp got sample.area"},
      {"a FIFO without a reader is refused at once", "mkfifo out", 1,
       "scenetool: out: no reader on FIFO\n", "[ -p out ]"},
      {"a read-only file is left alone", "echo old > out && chmod 444 out", 1,
       "scenetool: out: is read-only; scenetool leaves it as it is\n",
       "[ \"$(cat out)\" = old ] && [ \"$(stat -c %a out)\" = 444 ]"},
      {"a directory is refused", "mkdir out", 1, "scenetool: out: cannot be written: Is a dir",
       "[ -d out ]"},
      {"a hard link keeps the old content", "echo old > out && ln out other", 0,
       "scenetool: out: had 2 hard links: this name now holds the new content, the others the "
       "old\n",
       "cmp out sample.area && [ \"$(cat other)\" = old ]"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Bounded in time: a tool that waited for a reader would be stopped (exit 124). What a
    // reader that the case left on descriptor 4 gets goes to "got".
    ProgramResult r = Shell(std::string("rm -rf out target d got other; ") + c.before +
                            " && timeout 20 $TOOL convert sample.xml out --to area; status=$?; "
                            "{ [ -e /dev/fd/4 ] && cat <&4 > got; } 2>/dev/null; exit $status");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.substr(0, std::string(c.message).size()), c.message);
    if (*c.message == '\0') {
      EXPECT_EQ(r.err, "");
    }
    ProgramResult check = Shell(c.after);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    ProgramResult leftovers =
        Shell("ls -A | grep -v -x -E 'sample.(xml|area)|out|target|d|got|other'");
    EXPECT_EQ(leftovers.out, "");
  }
}

// A link at OUT is followed by the kernel, so what the kernel refuses to follow stays refused:
// root following another user's link in a sticky directory (fs.protected_symlinks), and a link
// on a file system mounted nosymfollow (in a mount namespace of the test's own). The file the
// link names is left as it was.
TEST_F(ScenetoolTest, ConvertFollowsOnlyLinksThatTheKernelFollows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, whom only the kernel's rules stop";
  const struct {
    const char *name;
    const char *run;  // sh: makes the link "link" to "target" and converts to it
  } kCases[] = {
      {"another user's link in a sticky directory",
       "[ \"$(cat /proc/sys/fs/protected_symlinks)\" = 1 ] || exit 77; mkdir -m 1777 sticky && "
       "ln -s \"$PWD/target\" sticky/link && chown -h 65534:65534 sticky/link && "
       "timeout 20 $TOOL convert sample.xml sticky/link --to area"},
      {"a link on a nosymfollow mount",
       "mkdir mnt && unshare -m env TOOL=\"$TOOL\" sh -c 'mount -t tmpfs -o nosymfollow tmpfs mnt "
       "|| exit 77; "
       "ln -s \"$PWD/target\" mnt/link && timeout 20 \"$TOOL\" convert sample.xml mnt/link "
       "--to area'"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = Shell(std::string("rm -rf sticky mnt; echo old > target; ") + c.run);
    if (r.exit_code == 77) {
      std::printf("skipped: %s (not available here)\n", c.name);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(": cannot be written: "), std::string::npos) << r.err;
    EXPECT_EQ(Read("target"), "old\n");
  }
  Shell("rm -rf sticky mnt target");
}

// A conversion ended by a signal at any moment leaves OUT whole (old or new) and no temporary.
TEST_F(ScenetoolTest, ConvertStoppedBySignalsLeavesNoTemporary) {
  std::string big = "<scene><frame time=\"1\">";
  for (int id = 0; id < 40000; ++id) {
    big += "<object id=\"" + std::to_string(id) +
           "\"><box x=\"1\" y=\"2\" width=\"3\" height=\"4\"/></object>";
  }
  Write("big.xml", big + "</frame></scene>");
  Write("out.xml", "old");
  for (const char *signal : {"INT", "TERM", "KILL"}) {
    for (const char *delay : {"0", "0.02", "0.05", "0.1"}) {
      SCOPED_TRACE(std::string(signal) + " after " + delay + " s");
      ProgramResult r = Shell(std::string("$TOOL convert big.xml out.xml --to xml & sleep ") +
                              delay + "; kill -" + signal + " $! 2>/dev/null; wait; ls -A");
      EXPECT_EQ(r.out, "big.xml\nout.xml\nsample.area\nsample.xml\n");
      const std::string out = Read("out.xml");
      EXPECT_TRUE(out == "old" || out.ends_with("</frame></scene>")) << out.size();
    }
  }
}

TEST_F(ScenetoolTest, BadUsageIsExitTwo) {
  const std::string xml = Path("sample.xml"), area = Path("sample.area"), out = Path("out");
  const std::vector<std::string> kCases[] = {
      {},
      {"unknown"},
      {"help", "unknown"},
      {"dump"},
      {"dump", "--max-bytes", "0", xml},
      {"convert", xml, out, "--to", "area", "--max-bytes", "many"},
      {"dump", "--frobnicate", xml},
      {"dump", "--frac-bits", "32", xml},
      {"dump", "--frac-bits=-1", xml},
      {"dump", "--frac-bits", "eight", xml},
      {"dump", "--frac-bits", "4", area},
      {"convert", xml, out},
      {"convert", xml, out, "--to", "json"},
      {"convert", xml, out, "--to", "xml", "--no-box"},
      {"convert", xml, out, "--to", "area", "--precision", "3"},
      {"convert", xml, out, "--to", "xml", "--precision", "11"},
      {"convert", xml, out, "--to", "onvif", "--precision", "3"},
      {"convert", xml, out, "--to", "onvif", "--image", "640"},
      {"convert", xml, out, "--to", "onvif", "--image", "0x480"},
      {"demo", "extra"},
      {"render", xml},
      {"render", xml, "-o", out, "--size", "100"},
      {"render", xml, "-o", out, "--color-max", "0"},
      {"render", xml, "-o", out, "--arrow-time", "-1"},
  };
  for (const auto &args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramResult r = Tool(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("scenetool"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(out));
}

// Every command and sub-command goes through one option layer: a usage error is one line that
// names the command, then the hint to its help.
TEST_F(ScenetoolTest, UsageErrorsNameTheCommandAndPointToItsHelp) {
  const std::string xml = Path("sample.xml");
  struct Case {
    std::vector<std::string> args;
    const char *command;
    const char *what;
  };
  const Case kCases[] = {
      {{"unknown"}, "scenetool", "no command named 'unknown'"},
      {{"dump", "--frobnicate", xml}, "scenetool dump", "Unknown option --frobnicate"},
      {{"dump", "--frac-bits", "32", xml},
       "scenetool dump",
       "--frac-bits must lie between 0 and 31"},
      {{"convert", xml}, "scenetool convert", "missing operand"},
      {{"demo", "extra"}, "scenetool demo", "too many operands"},
      {{"ring", "spin"}, "scenetool ring", "no command named 'spin'"},
      {{"ring", "create", "/x", "--slots", "0"},
       "scenetool ring create",
       "--slots must be at least 1"},
      {{"ring", "create", "/x", "--mode", "9"},
       "scenetool ring create",
       "--mode takes octal permission bits, such as 640"},
      {{"ring", "publish", "/x"}, "scenetool ring publish", "missing operand"},
      {{"watch", "/x", "--count", "-1"}, "scenetool watch", "--count must be at least 0"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramResult r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              std::string(c.command) + ": " + c.what + "\nTry '" + c.command + " --help'.\n");
  }
  // A family without its sub-command shows its list on stderr.
  ProgramResult r = Tool({"ring"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("Usage: scenetool ring ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n  unlink "), std::string::npos) << r.err;
}

TEST_F(ScenetoolTest, HelpForTheToolAndEachCommand) {
  const std::vector<std::string> kCases[] = {
      {"--help"},           {"help"},           {"help", "convert"},         {"demo", "--help"},
      {"render", "--help"}, {"dump", "--help"}, {"validate", "--help"},      {"convert", "--help"},
      {"ring", "--help"},   {"help", "ring"},   {"ring", "create", "--help"}};
  for (const auto &args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramResult r = Tool(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
  }
  EXPECT_NE(Tool({"convert", "--help"}).out.find("--no-velocity"), std::string::npos);
  // 16-bit fields at F = 8 end one step below 128 (INT16_MAX / 256), and the help says so.
  EXPECT_NE(Tool({"dump", "--help"}).out.find("-128 to 127.99609375 at F = 8"), std::string::npos);
}

// A ring made, fed from the demo's files and listed, as a newcomer tries it in two terminals.
TEST_F(ScenetoolTest, RingCreatePublishStatusWatch) {
  const std::string ring = "/scenetool-test-" + std::to_string(getpid());
  ProgramResult r = Tool({"ring", "create", ring, "--slots", "4", "--slot-bytes", "4096"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Tool({"ring", "create", ring}).exit_code, 1);  // the name is taken
  r = Tool({"ring", "publish", ring, Path("sample.xml"), Path("sample.area"), "--repeat", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("frame 5: "), std::string::npos) << r.out;
  r = Tool({"ring", "status", ring});
  EXPECT_NE(r.out.find("4 slots of 4096 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frames published: 6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(gone)"), std::string::npos) << r.out;
  // The oldest frame held is 2; the watch lists it and the next one.
  r = Tool({"watch", ring, "--count", "2"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("frame 2: time ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nframe 3: time "), std::string::npos) << r.out;
  r = Tool({"watch", ring, "--count", "1", "--json"});
  EXPECT_EQ(r.out.rfind("{\"frame\":2,\"lost\":0,\"scene\":{\"frac_bits\":8,", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  EXPECT_EQ(Tool({"ring", "publish", ring}).exit_code, 2);
  EXPECT_EQ(Tool({"ring", "spin", ring}).exit_code, 2);
  EXPECT_EQ(Tool({"ring", "create", "/a/b"}).exit_code, 1);
  EXPECT_EQ(Tool({"ring", "unlink", ring}).exit_code, 0);
  EXPECT_EQ(Tool({"ring", "status", ring}).exit_code, 1);
  EXPECT_EQ(Tool({"watch", ring}).exit_code, 1);
}

// The demo's classes in every command that shows or writes a scene, and left out on request.
TEST_F(ScenetoolTest, ClassesReachEveryCommand) {
  EXPECT_NE(Tool({"dump", Path("sample.area")})
                .out.find("  class     Human  likelihood 0.92\n"
                          "  class     Animal  likelihood 0.05\n"),
            std::string::npos);
  ASSERT_EQ(Tool({"render", Path("sample.xml"), "-o", Path("sample.svg")}).exit_code, 0);
  EXPECT_NE(Read("sample.svg").find(">1 Human 92%</text>"), std::string::npos);
  EXPECT_NE(Read("sample.svg").find("classes Human 92% Animal 5%</title>"), std::string::npos);

  // Without classes: the XML and the area of the sample as it was before them.
  for (const char *form : {"xml", "area", "onvif"}) {
    SCOPED_TRACE(form);
    const std::string out = Path(std::string("bare.") + form);
    ASSERT_EQ(Tool({"convert", Path("sample.xml"), out, "--to", form, "--no-classes"}).exit_code,
              0);
    EXPECT_EQ(Read(out).find("Human"), std::string::npos);
    EXPECT_EQ(Tool({"dump", out}).out.find("class"), std::string::npos);
  }
  EXPECT_EQ(Read("bare.area").size(), 398u);

  // A bad class is placed by validate.
  std::string bad = Read("sample.xml");
  const size_t at = bad.find("likelihood=\"0.875\"");
  ASSERT_NE(at, std::string::npos);
  bad.replace(at, 18, "likelihood=\"1.5\"");
  Write("bad.xml", bad);
  ProgramResult r = Tool({"validate", Path("bad.xml")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind(Path("bad.xml") + ":1:" + std::to_string(at + 1) +
                            ": error: class likelihood is not a number from 0 to 1\n",
                        0),
            0u)
      << r.err;

  // Through a ring, with and without them.
  const std::string ring = "/scenetool-classes-" + std::to_string(getpid());
  ASSERT_EQ(Tool({"ring", "create", ring, "--slots", "4", "--slot-bytes", "4096"}).exit_code, 0);
  ASSERT_EQ(Tool({"ring", "publish", ring, Path("sample.xml")}).exit_code, 0);
  ASSERT_EQ(Tool({"ring", "publish", ring, Path("sample.xml"), "--no-classes"}).exit_code, 0);
  r = Shell("$TOOL watch " + ring +
            " --count 2 --json | jq -s -e '[.[].scene.objects[3].classes[0].type] == [\"Human\", "
            "null]'");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Tool({"ring", "unlink", ring}).exit_code, 0);
}

TEST_F(ScenetoolTest, VersionNamesTheToolAndTheLoadedLibrary) {
  ProgramResult r = Tool({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string version = SCENE_VERSION_STRING;
  EXPECT_EQ(r.out.rfind("scenetool " + version + "\nlibscene " + version + " (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("libscene.so.0)\n"), std::string::npos) << r.out;
}

// The pixel at x, y of a PNG file as 0xRRGGBB; -1 when it cannot be read.
int64_t PixelAt(const std::string &png, int x, int y) {
  GdkPixbuf *image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return -1;
  int64_t rgb = -1;
  if (x < gdk_pixbuf_get_width(image) && y < gdk_pixbuf_get_height(image)) {
    const guchar *p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    rgb = (int64_t{p[0]} << 16) | (p[1] << 8) | p[2];
  }
  g_object_unref(image);
  return rgb;
}

// A box (object 1) moving right, a triangle (object 2) and a grey colour entry, drawn at 2 pixels
// per unit: the pixels where they must be, in SVG turned into PNG by rsvg-convert and in the
// tool's own PNG, with and without a background image.
TEST_F(ScenetoolTest, RenderDrawsBoxesPolygonsArrowsAndSwatches) {
  Write("scene.xml",
        "<scene><frame time=\"40\" pan=\"1.5\"><object id=\"1\">"
        "<box x=\"10\" y=\"20\" width=\"40\" height=\"30\"/><velocity x=\"10\" y=\"0\"/>"
        "<colorYCbCr y=\"50\" cb=\"0\" cr=\"0\" yDev=\"0\" cbDev=\"0\" crDev=\"0\" coverage=\"1\"/>"
        "</object><object id=\"2\"><polygon><point x=\"60\" y=\"60\"/><point x=\"90\" y=\"60\"/>"
        "<point x=\"75\" y=\"90\"/></polygon></object><split id=\"3\"><part id=\"1\"/>"
        "<part id=\"2\"/></split></frame></scene>");
  // A red background, made with rsvg-convert from a one-rectangle SVG.
  Write("red.svg",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\">"
        "<rect width=\"4\" height=\"4\" fill=\"#ff0000\"/></svg>");
  ASSERT_EQ(Shell("rsvg-convert red.svg -o red.png").exit_code, 0);
  const std::string args = " --size 100x100 --scale 2 --color-max 100";
#ifdef LSAN_FONTCONFIG_SUPPRESSIONS
  // A sanitized tool draws text with fontconfig, whose font cache lives until the process ends.
  const std::string sanitized =
      "export LSAN_OPTIONS=suppressions=" LSAN_FONTCONFIG_SUPPRESSIONS "; ";
#else
  const std::string sanitized;
#endif
  ProgramResult drawn = Shell(sanitized + "$TOOL render scene.xml -o scene.svg" + args +
                              " && rsvg-convert scene.svg -o from-svg.png && $TOOL render "
                              "scene.xml --png -o own.png" +
                              args +
                              " && $TOOL render scene.xml "
                              "--png -o red-under.png --background red.png" +
                              args);
  ASSERT_EQ(drawn.exit_code, 0) << drawn.err;
  const std::string svg = Read("scene.svg");
  EXPECT_NE(svg.find("<text x=\"216\" y=\"24\" font-weight=\"bold\">2 objects, 1 event</text>"
                     "<text x=\"216\" y=\"42\">split  object 3  parts 1, 2</text>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("time 40, pan 1.5, 8 fraction bits</text>"), std::string::npos);
  // The fastest arrow a tenth of the picture: 10 units per unit of time at 2 pixels per unit.
  EXPECT_NE(svg.find(">arrows: the way gone in 1 time unit</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Y 50  Cb 0  Cr 0  100%</text>"), std::string::npos);

  struct Spot {
    const char *what;
    int x, y;
    int64_t rgb;
  };
  const Spot kSpots[] = {
      {"the box's left edge", 20, 70, 0xd62728},
      {"the box's top edge", 50, 40, 0xd62728},
      {"inside the box", 30, 60, 0xffffff},
      {"the velocity arrow", 70, 70, 0xd62728},
      {"beyond the arrow of one unit of time", 90, 70, 0xffffff},
      {"the grey swatch, in the label above the box", 25, 30, 0x808080},
      {"the triangle's inside, a quarter of its colour", 150, 140, 0xcae7ca},
      {"nothing", 180, 20, 0xffffff},
  };
  for (const char *png : {"from-svg.png", "own.png", "red-under.png"}) {
    for (const Spot &spot : kSpots) {
      SCOPED_TRACE(std::string(png) + ", " + spot.what);
      int64_t expected = spot.rgb;
      if (std::string(png) == "red-under.png" && expected == 0xffffff) expected = 0xff0000;
      if (std::string(png) == "red-under.png" && expected == 0xcae7ca) expected = 0xca280b;
      const int64_t found = PixelAt(Path(png), spot.x, spot.y);
      ASSERT_GE(found, 0);
      for (int shift : {16, 8, 0}) {
        EXPECT_NEAR((found >> shift) & 0xff, (expected >> shift) & 0xff, 3)
            << std::hex << found << " for " << expected;
      }
    }
  }

  // An arrow of two units of time reaches twice as far.
  ASSERT_EQ(
      Shell(sanitized + "$TOOL render scene.xml --png -o long.png --arrow-time 2" + args).exit_code,
      0);
  EXPECT_EQ(PixelAt(Path("long.png"), 90, 70), 0xd62728);

  // Without --size, the picture is what the objects cover: a camera's pixels far from 0,0 are
  // not a corner of an empty square. Labels of boxes side by side do not meet, and the caption
  // has the time in UTC.
  Write("far.xml",
        "<scene><frame time=\"1718035200040\"><object id=\"1\"><box x=\"1800\" y=\"900\" "
        "width=\"20\" height=\"40\"/><velocity x=\"0.5\" y=\"0\"/><class type=\"Vehicle\" "
        "likelihood=\"0.9\"/></object><object id=\"2\"><box x=\"1804\" y=\"900\" "
        "width=\"20\" height=\"40\"/><class type=\"Vehicle\" likelihood=\"0.8\"/></object>"
        "</frame></scene>");
  ASSERT_EQ(Tool({"render", Path("far.xml"), "-o", Path("far.svg")}).exit_code, 0);
  const std::string far = Read("far.svg");
  EXPECT_NE(far.find("<rect x=\"66.67\" y=\"66.67\" width=\"333.33\" height=\"666.67\""),
            std::string::npos)
      << far;
  EXPECT_NE(far.find(">arrows: the way gone in 5 time units</text>"), std::string::npos);
  EXPECT_NE(far.find("time 1718035200040 (2024-06-10T16:00:00.040Z), 4 fraction bits"),
            std::string::npos);
  const auto label_y = [&](const char *label) {
    const size_t at = far.find(label);
    const size_t y = far.rfind(" y=\"", at);
    return far.substr(y + 4, far.find('"', y + 4) - y - 4);
  };
  EXPECT_NE(label_y(">1 Vehicle 90%</text>"), label_y(">2 Vehicle 80%</text>"));

  ProgramResult text_under =
      Tool({"render", Path("scene.xml"), "-o", Path("out.svg"), "--background", Path("scene.xml")});
  EXPECT_EQ(text_under.exit_code, 1);
  EXPECT_EQ(text_under.err,
            "scenetool: " + Path("scene.xml") + ": is neither a PNG nor a JPEG image\n");
  EXPECT_FALSE(fs::exists(Path("out.svg")));
}

}  // namespace
