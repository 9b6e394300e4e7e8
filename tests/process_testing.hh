// For the suites that run the tool and daemons as processes: bounded waits, files read whole,
// and child processes whose output goes to files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker_testing.hh"

namespace libscene::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until done() holds or the time is up; every wait of a suite goes through it.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < 100000; ++round) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A child process with its output in files, optionally fed through a pipe on its stdin.
class Process {
 public:
  Process(const std::vector<std::string> &args, const fs::path &out, const fs::path &err,
          bool piped_input = false) {
    int input[2] = {-1, -1};
    if (piped_input && ::pipe2(input, O_CLOEXEC) == 0) input_ = input[1];
    pid_ = libscene::testing::SpawnWithFiles(args, out.c_str(), err.c_str(), input[0]);
    if (input[0] >= 0) ::close(input[0]);
  }
  ~Process() {
    close_input();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void signal(int number) const {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, number);
  }
  bool running() {
    poll();
    return pid_ > 0 && !exit_code_;
  }
  // The exit code, or -1 when the process did not exit within the limit (it is then killed)
  // or ended by a signal.
  int wait(std::chrono::milliseconds limit = 30s) {
    if (!WaitFor([&] { return !running(); }, limit)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      exit_code_ = -1;
    }
    return exit_code_.value_or(-1);
  }
  int stop() {
    signal(SIGTERM);
    return wait();
  }
  pid_t pid() const { return pid_; }

 private:
  void poll() {
    if (pid_ <= 0 || exit_code_) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace libscene::testing
