// The RTSP command family: serve (and the rtsp:// form of subscribe, which mqtt.cc's subscribe
// hands over). Without gst-rtsp-server both say what is missing.
#include "tools/rtsp.hh"

#include <glib.h>

#include <cstdio>

#include "tools/commands.hh"
#include "tools/files.hh"

namespace scenetool {

bool names_rtsp_source(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (g_ascii_strncasecmp(argv[i], "rtsp://", 7) == 0) return true;
  }
  return false;
}

#ifndef SCENETOOL_WITH_RTSP
namespace {

// Names the command that was asked for, since serve and subscribe share this message, and returns
// the code for an unusable source, not the one for bad usage.
int without_rtsp(const std::string &name) {
  std::fprintf(stderr,
               "%s: built without RTSP (it needs gst-rtsp-server, Debian "
               "libgstrtspserver-1.0-dev, and the GStreamer plugin's part of the build, "
               "LIBSCENE_BUILD_GST not OFF, when scenetool is built)\n",
               name.c_str());
  return kBadInput;
}

}  // namespace

// These definitions take the place of the real ones when RTSP is left out, so the table below and
// the callers link either way. They do not parse their options, so the message about the build
// comes before any complaint about usage.
int run_serve(CommandLine &line, int, char **) { return without_rtsp(line.name()); }
int run_rtsp_subscribe(const std::string &name, int, char **) { return without_rtsp(name); }
#endif

namespace {

// Outside the #ifndef on purpose: "serve" is listed in both kinds of build and run_serve resolves
// to whichever definition is compiled in.
constexpr Command kCommands[] = {
    {.name = "serve",
     .parameters = "--rtsp PORT[/PATH] SOURCE...",
     .brief = "Serve scenes as the metadata track of an RTSP session",
     .summary = "Serves scenes as the ONVIF metadata track (VND.ONVIF.METADATA) of an RTSP "
                "session.",
     .description =
         "SOURCE is a frame ring (a plain name such as /cam0: every frame as it is published) "
         "or\nrecorded scene files (XML, ONVIF or areas; \"./cam0\" for a file of a ring's "
         "name), paced by their\ntimes from the first client on. Every client gets each frame "
         "from the one it joined at; a\nclient that stops reading is dropped, never the others "
         "held up. The server listens on the\nloopback interface unless --bind opens it; "
         "--auth-file (or $SCENETOOL_RTSP_USER and\n$SCENETOOL_RTSP_PASSWORD) requires "
         "RTSP digest authentication. 'scenetool subscribe\nrtsp://HOST:PORT/PATH' reads "
         "the track; doc/rtsp.md shows the SDP.\n\n"
         "Runs until SIGINT or SIGTERM (exit 0). Exit codes: 0 done, 1 source or port "
         "unusable, 2 bad usage.",
     .run = run_serve},
};

}  // namespace

// A view of a constant array with static lifetime, so nothing has to be freed or kept alive.
std::span<const Command> rtsp_commands() { return kCommands; }

}  // namespace scenetool
