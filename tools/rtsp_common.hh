// What scenetool serve --rtsp and scenetool subscribe rtsp://... share: where the credentials
// come from.
#pragma once

#include <optional>
#include <string>

#include "rtsp/common.hh"

namespace scenetool::rtsp {

using libscene::rtsp::Credentials;
using libscene::rtsp::say;
using libscene::rtsp::start_gstreamer;

// The credentials come from the first line of a file ("USER:PASSWORD") or from
// $SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, never from the command line, where every
// user of the machine can read them: from auth_file when it is not NULL, else from the
// environment; none when neither gives any. False (with the reason in error) when the file
// cannot be read or holds no "USER:PASSWORD", or only one of the two variables is set.
bool load_credentials(const char *auth_file, std::optional<Credentials> &credentials,
                      std::string &error);

}  // namespace scenetool::rtsp
