// Writing scenetool's output without destroying what it does not own (see files.hh).
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/files.hh"

namespace scenetool {
namespace {

std::string errno_text(int error = errno) { return std::strerror(error); }

// Writes all of bytes to fd, resuming after short writes and interruptions.
bool write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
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

std::string directory_of(const std::string &path) {
  gchar *dir = g_path_get_dirname(path.c_str());
  std::string result(dir);
  g_free(dir);
  return result;
}

// The path of the regular file that fd was opened on, as the kernel resolved it: through /proc,
// or where /proc is not mounted, by realpath (over links that the kernel has just followed).
std::string resolved_path(int fd, const std::string &path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  gchar *link = g_file_read_link(proc.c_str(), nullptr);
  std::string resolved = link != nullptr && g_path_is_absolute(link) ? link : "";
  g_free(link);
  if (!resolved.empty()) return resolved;
  char *real = ::realpath(path.c_str(), nullptr);
  resolved = real != nullptr ? real : path;
  std::free(real);
  return resolved;
}

// The file that a dangling link names, for a shell's way of creating it. The kernel has already
// followed every link on the way (the last name was missing: ENOENT, not the EACCES or ELOOP of
// a link it refuses), so the links are only read here, for the name. Gives up after 40 links,
// as the kernel does.
std::string dangling_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    gchar *target = g_file_read_link(path.c_str(), nullptr);
    if (target == nullptr) return path;
    path = g_path_is_absolute(target) ? std::string(target) : directory_of(path) + "/" + target;
    g_free(target);
  }
  return path;
}

// Writes to a FIFO, a device or a socket, which is not ours to replace, only to write to. The
// open does not wait: a FIFO without a reader would block for ever.
bool write_special(const std::string &path, const std::string &name, bool fifo,
                   std::span<const std::byte> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    report(name,
           fifo && errno == ENXIO ? "no reader on FIFO" : "cannot be written: " + errno_text());
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  bool written =
      flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && write_all(fd, bytes);
  const std::string error = written ? std::string() : errno_text();
  written = ::close(fd) == 0 && written;
  if (!written) report(name, "cannot be written: " + (error.empty() ? errno_text() : error));
  return written;
}

// Catchable signals that would end the process, held back while a file changes its name.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

// Gives the unnamed file fd the name target, replacing what target was: linked under a free
// name beside it, then renamed over it, with the signals held back between the two so that the
// extra name never stays.
bool link_over(int fd, const std::string &target) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        target + ".scenetool-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    // Through /proc, as anyone may; without /proc, by the descriptor itself, as root may.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno != ENOENT || ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) != 0)) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (::rename(name.c_str(), target.c_str()) == 0) return true;
    const int error = errno;
    ::unlink(name.c_str());
    errno = error;
    return false;
  }
  errno = EEXIST;
  return false;
}

// Replaces the regular file target (or creates it) with bytes, mode and, where the process may
// give it, owner kept. Returns what went wrong, or nothing.
std::string replace_file(const std::string &target, std::span<const std::byte> bytes,
                         const struct stat *existing) {
  const mode_t mode = existing != nullptr ? existing->st_mode & 07777 : default_mode();
  const int fd = ::open(directory_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return errno_text();
    // A file system without unnamed files: GLib's temporary beside target, synced and renamed.
    GError *error = nullptr;
    const bool done =
        g_file_set_contents_full(target.c_str(), reinterpret_cast<const gchar *>(bytes.data()),
                                 static_cast<gssize>(bytes.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                 static_cast<int>(mode), &error);
    if (done) return {};
    std::string message = error->message;
    g_error_free(error);
    return message;
  }
  bool written = write_all(fd, bytes);
  if (written && existing != nullptr) {
    // Root may keep another user's file theirs; anyone else keeps what they can.
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
      [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), existing->st_gid);
    }
  }
  written = written && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0 && link_over(fd, target);
  std::string error = written ? std::string() : errno_text();
  ::close(fd);
  return error;
}

}  // namespace

bool write_file(const std::string &path, std::span<const std::byte> bytes) {
  const bool standard = path == "-";
  const std::string name = standard ? std::string("standard output") : path;
  const auto failed = [&](const std::string &why) {
    report(name, "cannot be written: " + why);
    return false;
  };
  if (standard) return write_all(STDOUT_FILENO, bytes) || failed(errno_text());

  // The kernel follows the links, so that what it refuses to follow (fs.protected_symlinks,
  // nosymfollow mounts) stays refused; O_PATH opens nothing for reading or writing, so a FIFO
  // does not block here.
  const int probe = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) {
    if (errno != ENOENT) return failed(errno_text());
    const std::string error = replace_file(dangling_target(path), bytes, nullptr);
    return error.empty() || failed(error);
  }
  struct stat info;
  const bool known = ::fstat(probe, &info) == 0;
  const int stat_error = errno;
  const std::string target = known && S_ISREG(info.st_mode) ? resolved_path(probe, path) : path;
  ::close(probe);
  if (!known) return failed(errno_text(stat_error));
  if (S_ISDIR(info.st_mode)) return failed(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return write_special(path, name, S_ISFIFO(info.st_mode), bytes);
  if ((info.st_mode & 0222) == 0) {
    report(name, "is read-only; scenetool leaves it as it is");
    return false;
  }
  if (::access(target.c_str(), W_OK) != 0) return failed(errno_text());
  const std::string error = replace_file(target, bytes, &info);
  if (!error.empty()) return failed(error);
  if (info.st_nlink > 1) {
    report(name, "had " + std::to_string(info.st_nlink) +
                     " hard links: this name now holds the new content, the others the old");
  }
  return true;
}

}  // namespace scenetool
