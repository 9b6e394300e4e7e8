// scenetool serve --rtsp and scenetool subscribe rtsp://...: scenes as the ONVIF metadata track
// of an RTSP session, served and received. Both return an exit code: 0 done, 1 failure (source,
// port, server), 2 bad usage. Built when gst-rtsp-server is present (SCENETOOL_WITH_RTSP).
#pragma once

namespace scenetool {

int run_serve(int argc, char **argv);
// argv holds the rtsp:// URL among its operands.
int run_rtsp_subscribe(int argc, char **argv);

}  // namespace scenetool
