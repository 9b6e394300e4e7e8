// scenetool serve --rtsp and scenetool subscribe rtsp://...: scenes as the ONVIF metadata track
// of an RTSP session, served and received (rtsp_serve.cc, rtsp_subscribe.cc: the command layer
// over the RTSP library in rtsp/; built with SCENETOOL_WITH_RTSP). Both return an exit code:
// 0 done, 1 failure (source, port, server), 2 bad usage.
#pragma once

#include <string>

#include "tools/options.hh"

namespace scenetool {

int run_serve(CommandLine &line, int argc, char **argv);
// "scenetool subscribe" with an rtsp:// URL among its operands; name is the command's name.
int run_rtsp_subscribe(const std::string &name, int argc, char **argv);
// Whether an operand is an rtsp:// URL, which makes subscribe the RTSP client.
bool names_rtsp_source(int argc, char **argv);

}  // namespace scenetool
