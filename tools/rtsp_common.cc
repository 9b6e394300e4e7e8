/*
 * Finds the user name and password for an RTSP session in one of two places. A given file decides
 * alone: if it is unreadable or malformed the call fails and does not fall back to the
 * environment. Having no credentials at all counts as success with an empty result, so callers
 * must look at both the return value and the optional. Buffers that held the file's text are wiped
 * once they have been used.
 */
#include "tools/rtsp_common.hh"

#include <string.h>

#include <algorithm>
#include <cstdlib>

#include "tools/files.hh"

namespace scenetool::rtsp {
using libscene::rtsp::wipe;

// The result is emptied first, so a failed call never leaves credentials from an earlier one
// behind.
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
    // Without a newline, find gives npos and min picks the full size, so a one-line file needs no
    // line end. A trailing '\r' from a CRLF file is dropped next, or it would become part of the
    // password.
    line.resize(std::min(line.find('\n'), line.size()));
    if (line.ends_with('\r')) line.pop_back();
    // Only the first colon separates: "cam:a:b" is user "cam" with password "a:b". A colon at
    // position 0 would mean an empty user and is refused.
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
  // Neither variable set is the ordinary case of no authentication; just one of them is an error,
  // so that a forgotten variable does not quietly turn authentication off.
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

}  // namespace scenetool::rtsp
