// Records the paths that the process opens while an OpenLog is alive, by interposing the C
// library's open functions in the test binary (the library's calls reach these first).
#include "tests/open_log.hh"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<std::string> g_paths;

void record(const char *path) {
  std::lock_guard lock(g_mutex);
  if (g_recording) g_paths.emplace_back(path != nullptr ? path : "");
}

template <class Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The mode argument is passed only with O_CREAT or O_TMPFILE.
bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

extern "C" {

// open64 is open with large files allowed (on 64-bit targets the two are one function), so one
// definition serves both names and passes every call on as open64.
int open(const char *path, int flags, ...) {
  static auto fn = real<int (*)(const char *, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const int mode = has_mode(flags) ? va_arg(args, int) : 0;
  va_end(args);
  record(path);
  return fn(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dir, const char *path, int flags, ...) {
  static auto fn = real<int (*)(int, const char *, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const int mode = has_mode(flags) ? va_arg(args, int) : 0;
  va_end(args);
  record(path);
  return fn(dir, path, flags, mode);
}

FILE *fopen(const char *path, const char *mode) {
  static auto fn = real<FILE *(*)(const char *, const char *)>("fopen");
  record(path);
  return fn(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  static auto fn = real<FILE *(*)(const char *, const char *)>("fopen64");
  record(path);
  return fn(path, mode);
}

}  // extern "C"

namespace libscene::testing {

OpenLog::OpenLog() {
  std::lock_guard lock(g_mutex);
  g_paths.clear();
  g_recording = true;
}

OpenLog::~OpenLog() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
  g_paths.clear();
}

std::vector<std::string> OpenLog::paths() const {
  std::lock_guard lock(g_mutex);
  return g_paths;
}

}  // namespace libscene::testing
