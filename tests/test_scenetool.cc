// scenetool as its users run it: exit codes, messages that name the file, the two input forms,
// and output that appears whole or not at all.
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
    return RunProgram({"/bin/sh", "-c", "cd '" + dir_.string() + "' && TOOL='" SCENETOOL_PATH
                                        "' && " + command});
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
  EXPECT_EQ(Read("sample.area").size(), 398u);
}

TEST_F(ScenetoolTest, DumpTellsTheFormsApartAndListsTheSameScene) {
  ProgramResult xml = Tool({"dump", Path("sample.xml")});
  ProgramResult area = Tool({"dump", Path("sample.area")});
  ProgramResult piped = Shell("$TOOL dump - < sample.area");
  ASSERT_EQ(xml.exit_code, 0) << xml.err;
  ASSERT_EQ(area.exit_code, 0) << area.err;
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(xml.out, area.out);
  EXPECT_EQ(piped.out, area.out);
  EXPECT_NE(area.out.find("  pan   -32.5\n"), std::string::npos);
  EXPECT_NE(area.out.find("  polygon   (12.5, 40) (20.75, 40) (20.75, 62) (12.5, 62)\n"),
            std::string::npos);

  // A document that begins with a byte order mark is still XML.
  Write("bom.xml", "\xEF\xBB\xBF" + Read("sample.xml"));
  EXPECT_EQ(Tool({"dump", Path("bom.xml")}).out, xml.out);
}

TEST_F(ScenetoolTest, DumpJsonServesScripts) {
  const char *kChecks[] = {
      ".frac_bits == 8 and .time == 1718035200040 and .pan == -32.5 and .zoom == 2",
      "[.objects[].id] == [4, 3, 2, 1]",
      ".objects[3].box == {\"x\": 12.5, \"y\": 40, \"width\": 8.25, \"height\": 22}",
      ".objects[3].colors[1].coverage == 0.375 and (.objects[0].polygon | length) == 3",
      "[.events[].action] == [\"delete\", \"merge\", \"split\"] and .events[2].parts == [3, 4]",
      ".events[0] | has(\"parts\") | not",
  };
  for (const char *check : kChecks) {
    SCOPED_TRACE(check);
    for (const char *input : {"sample.xml", "sample.area"}) {
      ProgramResult r =
          Shell(std::string("$TOOL dump --json ") + input + " | jq -e '" + check + "'");
      EXPECT_EQ(r.exit_code, 0) << input << ": " << r.out << r.err;
    }
  }
}

TEST_F(ScenetoolTest, ValidateAcceptsScenesAndRefusesTheRestWithTheReadersLines) {
  ProgramResult ok = Tool({"validate", Path("sample.xml")});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, Path("sample.xml") + ": a scene of 4 objects and 3 events\n");

  struct Case {
    const char *content;
    const char *reader_line;
  };
  const Case kCases[] = {
      {"<scenes/>", "ERROR : root node name was \"scenes\" but should be \"scene\""},
      {"<scene><frame/></scene>", "ERROR : frame node has no time attribute"},
      {"<scene><frame time=\"1\"><object id=\"1\"/></frame></scene>",
       "ERROR : object_child_count == 0"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.content);
    Write("bad.xml", c.content);
    ProgramResult r = Tool({"validate", Path("bad.xml")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.reader_line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("scenetool: " + Path("bad.xml") + ": is not a scene XML document"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(ScenetoolTest, BadInputIsExitOneAndNamesTheFile) {
  const std::string area = Read("sample.area");
  struct Case {
    std::string content;
    std::string message;
  };
  const Case kCases[] = {
      {"", "is empty"},
      {area.substr(0, 100), "holds no complete scene area in its 100 bytes"},
      {area.substr(0, 39), "holds no complete scene area in its 39 bytes"},
      {area + "tail", "holds a scene area of 398 bytes followed by 4 bytes that belong to none"},
      {std::string("<scene><frame time=\"1\"/></scene>\0", 33),
       "holds a NUL byte at offset 32, which no XML document holds"},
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
  EXPECT_EQ(Read("lean.area").size(), 398u - 13 * 4);
  ProgramResult lean = Tool({"dump", Path("lean.area")});
  EXPECT_EQ(lean.out.find("box"), std::string::npos);
  EXPECT_NE(lean.out.find("color"), std::string::npos);

  ProgramResult coarse =
      Shell("$TOOL convert sample.area - --to xml --precision 1 | $TOOL dump --frac-bits 4 -");
  EXPECT_EQ(coarse.exit_code, 0) << coarse.err;
  EXPECT_NE(coarse.out.find("4 objects, 3 events, 4 fraction bits"), std::string::npos);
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
  EXPECT_EQ(unwritable.err.rfind(line, 0), 0u)
      << unwritable.err;

  ASSERT_EQ(Tool({"convert", Path("nopolygon.xml"), Path("out"), "--to", "area", "--no-polygon",
                  "--no-velocity"})
                .exit_code,
            0);
  EXPECT_EQ(Read("out").size(), 40u + 40u);
}

TEST_F(ScenetoolTest, BadUsageIsExitTwo) {
  const std::string xml = Path("sample.xml"), area = Path("sample.area"), out = Path("out");
  const std::vector<std::string> kCases[] = {
      {},
      {"unknown"},
      {"help", "unknown"},
      {"dump"},
      {"dump", xml, xml},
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
      {"demo", "extra"},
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

TEST_F(ScenetoolTest, HelpForTheToolAndEachCommand) {
  const std::vector<std::string> kCases[] = {
      {"--help"}, {"help"}, {"help", "convert"}, {"demo", "--help"},
      {"dump", "--help"}, {"validate", "--help"}, {"convert", "--help"}};
  for (const auto &args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ProgramResult r = Tool(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage"), std::string::npos);
  }
  EXPECT_NE(Tool({"convert", "--help"}).out.find("--no-velocity"), std::string::npos);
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

}  // namespace
