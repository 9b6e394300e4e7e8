#include "tools/document_stream.hh"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "libscene/scene.h"
#include "tools/stop.hh"

namespace scenetool {
namespace {

// A document of a stream longer than this ends the stream: nothing could tell where the next
// one begins.
constexpr size_t kMaxDocument = size_t{64} << 20;

}  // namespace

DocumentStream::~DocumentStream() {
  if (fd_ > STDIN_FILENO) ::close(fd_);
}

bool DocumentStream::open() {
  fd_ = path_ == "-" ? STDIN_FILENO : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) report(path_, std::string("cannot be opened: ") + std::strerror(errno));
  return fd_ >= 0;
}

// The next line of an XML stream that is not blank, once it is whole.
bool DocumentStream::next_line(std::span<const std::byte> rest,
                               std::span<const std::byte> &document) {
  for (;;) {
    const auto *begin = reinterpret_cast<const char *>(rest.data());
    // An empty rest may have no bytes at all behind it (memchr must not see a null pointer).
    const auto *newline =
        rest.empty() ? nullptr : static_cast<const char *>(std::memchr(begin, '\n', rest.size()));
    if (newline == nullptr && (!end_ || rest.empty())) return false;
    size_t length = newline != nullptr ? static_cast<size_t>(newline - begin) : rest.size();
    const size_t used = length + (newline != nullptr ? 1 : 0);
    start_ += used;
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (std::string_view(begin, length).find_first_not_of(" \t") != std::string_view::npos) {
      document = rest.first(length);
      return true;
    }
    rest = rest.subspan(used);  // a blank line
  }
}

DocumentStream::Next DocumentStream::next(std::span<const std::byte> &document, Form &form) {
  for (;;) {
    const std::span<const std::byte> rest = std::span(buffer_).subspan(start_);
    if (!form_ && !rest.empty()) form_ = detect_form(rest);
    if (form_ != Form::kArea && next_line(rest, document)) {
      form = Form::kXml;
      return Next::kDocument;
    }
    if (form_ == Form::kArea) {
      const int64_t length = scene_area_length(rest.data(), rest.size());
      if (length > 0) {
        start_ += static_cast<size_t>(length);
        document = rest.first(static_cast<size_t>(length));
        form = Form::kArea;
        return Next::kDocument;
      }
      if (end_ && !rest.empty()) {
        report(shown_name(path_), "ends with " + std::to_string(rest.size()) +
                                      " bytes that hold no complete scene area");
        return Next::kBroken;
      }
    }
    if (end_) return Next::kEnd;
    if (buffer_.size() - start_ > kMaxDocument) {
      report(shown_name(path_), "holds a document longer than 64 MiB");
      return Next::kBroken;
    }
    if (!fill()) return Next::kBroken;
  }
}

bool DocumentStream::fill() {
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + (1 << 16));
  // Waits for input in short rounds, so that a stop signal ends the wait.
  pollfd input{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&input, 1, 100);
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    if (stop_requested()) {
      buffer_.resize(old);
      end_ = true;
      return true;
    }
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old, 1 << 16);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    report(shown_name(path_), std::string("cannot be read: ") + std::strerror(errno));
    return false;
  }
  end_ = n == 0;
  return true;
}

}  // namespace scenetool
