// Records the files opened while an OpenLog is alive (open, open64, openat, fopen, fopen64).
#pragma once

#include <string>
#include <vector>

namespace libscene::testing {

class OpenLog {
 public:
  OpenLog();
  ~OpenLog();
  OpenLog(const OpenLog &) = delete;
  OpenLog &operator=(const OpenLog &) = delete;

  std::vector<std::string> paths() const;
};

}  // namespace libscene::testing
