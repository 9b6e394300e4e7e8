// What scenetool serve --rtsp and scenetool subscribe rtsp://... share: the credentials, the
// start of GStreamer with the metadata elements and lines on stderr.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace scenetool::rtsp {

// A user name and password for RTSP digest authentication. They come from the first line of a
// file ("USER:PASSWORD") or from $SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, never from
// the command line, where every user of the machine can read them; they are never shown.
struct Credentials {
  std::string user, password;
  Credentials() = default;
  Credentials(const Credentials &) = delete;
  Credentials &operator=(const Credentials &) = delete;
  Credentials(Credentials &&) = default;
  Credentials &operator=(Credentials &&) = default;
  ~Credentials();
};

// From auth_file when it is not NULL, else from the environment; none when neither gives any.
// False (with the reason in error) when the file cannot be read or holds no "USER:PASSWORD",
// or only one of the two variables is set.
bool load_credentials(const char *auth_file, std::optional<Credentials> &credentials,
                      std::string &error);

// gst_init, and onvifmetapay and onvifmetadepay registered for this process; SIGPIPE ignored
// (a client that goes away mid-write must not end the server). False when the elements cannot
// be registered.
bool start_gstreamer();

// One line on stderr, whole even when several threads write.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace scenetool::rtsp
