#include "tools/files.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace scenetool {
namespace {

std::string errno_text() { return std::strerror(errno); }

// Writes all of bytes to fd, resuming after short writes and interruptions.
bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The permissions a newly created file gets from the process's umask.
mode_t default_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

std::optional<libscene::Scene> load_xml(std::string_view name, std::span<const std::byte> bytes,
                                        uint32_t frac_bits) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  // The reader takes a NUL-terminated text; a NUL inside would silently cut the document.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    report(name, "holds a NUL byte at offset " + std::to_string(nul) +
                     ", which no XML document holds");
    return std::nullopt;
  }
  auto scene = libscene::Scene::from_xml(text, frac_bits);
  if (!scene) report(name, "is not a scene XML document (the reader's lines above say why)");
  return scene;
}

std::optional<libscene::Scene> load_area(std::string_view name, std::span<const std::byte> bytes) {
  const int64_t length = scene_area_length(bytes.data(), bytes.size());
  if (length < 0) {
    report(name, "holds no complete scene area in its " + std::to_string(bytes.size()) +
                     " bytes");
    return std::nullopt;
  }
  if (static_cast<uint64_t>(length) != bytes.size()) {
    report(name, "holds a scene area of " + std::to_string(length) + " bytes followed by " +
                     std::to_string(bytes.size() - static_cast<uint64_t>(length)) +
                     " bytes that belong to none");
    return std::nullopt;
  }
  auto scene = libscene::Scene::from_area(bytes);
  if (!scene) report(name, "holds a scene area whose counts are too large to read");
  return scene;
}

}  // namespace

void report(std::string_view file, std::string_view what) {
  std::fprintf(stderr, "scenetool: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<int>(what.size()), what.data());
}

std::string shown_name(std::string_view path) {
  return path == "-" ? std::string("standard input") : std::string(path);
}


Form detect_form(std::span<const std::byte> bytes) {
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '<' ? Form::kXml : Form::kArea;
}

std::optional<std::vector<std::byte>> read_file(const std::string &path) {
  const bool standard = path == "-";
  const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(path, "cannot be opened: " + errno_text());
    return std::nullopt;
  }
  std::vector<std::byte> bytes;
  std::byte chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report(shown_name(path), "cannot be read: " + errno_text());
      if (!standard) ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (!standard) ::close(fd);
  return bytes;
}

std::optional<libscene::Scene> load_scene(std::string_view name, std::span<const std::byte> bytes,
                                          Form form, uint32_t frac_bits) {
  if (bytes.empty()) {
    report(name, "is empty");
    return std::nullopt;
  }
  return form == Form::kXml ? load_xml(name, bytes, frac_bits) : load_area(name, bytes);
}

bool write_file(const std::string &path, std::span<const std::byte> bytes) {
  if (path == "-") {
    if (write_all(STDOUT_FILENO, bytes)) return true;
    report("standard output", "cannot be written: " + errno_text());
    return false;
  }
  // Beside path, so that the rename stays within one file system and is atomic.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    report(path, "cannot be written: " + errno_text());
    return false;
  }
  bool written = write_all(fd, bytes) && ::fchmod(fd, default_mode()) == 0 && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  report(path, "cannot be written: " + errno_text());
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace scenetool
