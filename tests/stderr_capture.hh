// Collects what is written on file descriptor 2 while a call runs, for the test suites and the
// fuzz targets. The library writes its lines with stdio on stderr, which is unbuffered, so they
// reach the descriptor at once. Sanitizer reports go to a copy of the original descriptor, so a
// crash inside the call stays visible.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Set by the sanitizer runtimes when they are linked; absent in a plain build.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace libscene::testing {

class StderrCapture {
 public:
  StderrCapture() {
    saved_ = dup(2);
    sink_ = memfd_create("stderr-capture", 0);
    if (saved_ < 0 || sink_ < 0) broken("cannot set up the stderr capture");
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_)));
    }
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;
  ~StderrCapture() {
    close(sink_);
    close(saved_);
  }

  // Runs fn and returns what it wrote on stderr.
  template <class Fn>
  std::string run(Fn &&fn) {
    std::fflush(stderr);
    if (ftruncate(sink_, 0) != 0 || lseek(sink_, 0, SEEK_SET) != 0) broken("stderr capture reset");
    dup2(sink_, 2);
    fn();
    std::fflush(stderr);
    dup2(saved_, 2);
    std::string out(static_cast<size_t>(lseek(sink_, 0, SEEK_END)), '\0');
    const auto size = static_cast<ssize_t>(out.size());
    if (size != 0 && pread(sink_, out.data(), out.size(), 0) != size) broken("stderr capture read");
    return out;
  }

 private:
  [[noreturn]] static void broken(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }

  int saved_ = -1;
  int sink_ = -1;
};

}  // namespace libscene::testing
