// What the RTSP server and client share: the credentials, the start of GStreamer with the
// metadata elements, and lines on stderr.
#pragma once

#include <string>

namespace libscene::rtsp {

// A user name and password for RTSP digest authentication. The password is wiped when the
// record goes; it is never shown.
struct Credentials {
  std::string user, password;
  Credentials() = default;
  Credentials(const Credentials &) = delete;
  Credentials &operator=(const Credentials &) = delete;
  Credentials(Credentials &&) = default;
  Credentials &operator=(Credentials &&) = default;
  ~Credentials();
};

// Overwrites the text's bytes, then empties it.
void wipe(std::string &text);

// gst_init, and onvifmetapay and onvifmetadepay registered for this process; SIGPIPE ignored
// (a client that goes away mid-write must not end the server). False when the elements cannot
// be registered.
bool start_gstreamer();

// One line on stderr, whole even when several threads write.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace libscene::rtsp
