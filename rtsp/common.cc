/*
 * Starts GStreamer for the process, wipes secrets from strings and prints lines on stderr that do
 * not mix, since say holds one mutex from the text to its newline.
 */
#include "rtsp/common.hh"

#include <gst/gst.h>
#include <signal.h>
#include <string.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "gst/onvifmeta.hh"

namespace libscene::rtsp {
namespace {

std::mutex g_say_mutex;

}  // namespace

void wipe(std::string &text) {
  // Unlike a memset before the clear, explicit_bzero is not optimized away.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

Credentials::~Credentials() { wipe(password); }

bool start_gstreamer() {
  signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);
  return scene_onvif_meta_register(nullptr);
}

void say(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::lock_guard lock(g_say_mutex);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  va_end(arguments);
}

}  // namespace libscene::rtsp
