#include "tools/rtsp_common.hh"

#include <gst/gst.h>
#include <signal.h>
#include <string.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "gst/onvifmeta.hh"
#include "tools/files.hh"

namespace scenetool::rtsp {
namespace {

std::mutex g_say_mutex;

void wipe(std::string &text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace

Credentials::~Credentials() { wipe(password); }

bool load_credentials(const char *auth_file, std::optional<Credentials> &credentials,
                      std::string &error) {
  credentials.reset();
  if (auth_file != nullptr) {
    auto bytes = read_file(auth_file, 1 << 16);
    if (!bytes) {
      error = std::string("cannot read the authentication file ") + auth_file;
      return false;
    }
    std::string line(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    explicit_bzero(bytes->data(), bytes->size());
    line.resize(std::min(line.find('\n'), line.size()));
    if (line.ends_with('\r')) line.pop_back();
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string::npos) {
      wipe(line);
      error = std::string("the first line of ") + auth_file + " is not USER:PASSWORD";
      return false;
    }
    Credentials found;
    found.user = line.substr(0, colon);
    found.password = line.substr(colon + 1);
    wipe(line);
    credentials = std::move(found);
    return true;
  }
  const char *user = std::getenv("SCENETOOL_RTSP_USER");
  const char *password = std::getenv("SCENETOOL_RTSP_PASSWORD");
  if (user == nullptr && password == nullptr) return true;
  if (user == nullptr || password == nullptr || *user == '\0') {
    error = "SCENETOOL_RTSP_USER and SCENETOOL_RTSP_PASSWORD go together";
    return false;
  }
  Credentials found;
  found.user = user;
  found.password = password;
  credentials = std::move(found);
  return true;
}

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

}  // namespace scenetool::rtsp
