// Records the GLib slice calls made while a SliceLog is alive, by interposing the slice
// functions in the test binary: the library's calls reach these definitions before GLib's.
#pragma once

#include <cstddef>
#include <vector>

namespace libscene::testing {

struct SliceCall {
  enum Kind {
    kAlloc,
    kAlloc0,
    kFree
  } kind;
  size_t size;
  const void *block;
  bool operator==(const SliceCall &) const = default;
};

class SliceLog {
 public:
  SliceLog();
  ~SliceLog();
  SliceLog(const SliceLog &) = delete;
  SliceLog &operator=(const SliceLog &) = delete;

  // The calls so far, in order; only releases when frees_only.
  std::vector<SliceCall> calls(bool frees_only = false) const;
};

}  // namespace libscene::testing
