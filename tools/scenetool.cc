// scenetool: shows, checks and converts scenes in their XML and area forms, and carries them
// through frame rings and MQTT brokers. The commands are in their families' files
// (tools/commands.hh); this file lists them and answers --version.
//
// Exit codes: 0 done, 1 bad input (the message names the file), 2 bad usage.
#include <dlfcn.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "libscene/scene.h"
#include "tools/commands.hh"
#include "tools/files.hh"

namespace scenetool {
namespace {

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

int run(int argc, char **argv) {
  // The character set only, for GLib's messages; numbers are read and written the same way in
  // every locale.
  std::setlocale(LC_CTYPE, "");
  if (argc >= 2 &&
      (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    print_version();
    return kDone;
  }
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    for (auto family : kFamilies) all.insert(all.end(), family().begin(), family().end());
    return all;
  }();
  const Command tool{
      .name = "scenetool",
      .parameters = "COMMAND [OPTION...] [FILE...]",
      .brief = "",
      .summary =
          "Shows, checks, converts and draws libscene scenes (scene XML, ONVIF or\n"
          "areas), and carries them through frame rings and MQTT brokers.",
      .description =
          "Exit codes: 0 done, 1 bad input, 2 bad usage. 'scenetool --version' names "
          "the tool's and the library's versions.",
      .values_help = true,
      .commands = commands,
  };
  return dispatch(tool, "scenetool", argc, argv);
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
