#include "tests/slice_log.hh"

#include <dlfcn.h>
#include <glib.h>

#include <mutex>

namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<libscene::testing::SliceCall> g_calls;

void record(libscene::testing::SliceCall::Kind kind, size_t size, const void *block) {
  std::lock_guard lock(g_mutex);
  if (g_recording) g_calls.push_back({kind, size, block});
}

template <class Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Visible, so that the dynamic linker binds the library's slice calls to these definitions.
#define LOGGED __attribute__((visibility("default")))

extern "C" {

LOGGED gpointer g_slice_alloc(gsize size) {
  static auto fn = real<gpointer (*)(gsize)>("g_slice_alloc");
  gpointer block = fn(size);
  record(libscene::testing::SliceCall::kAlloc, size, block);
  return block;
}

LOGGED gpointer g_slice_alloc0(gsize size) {
  static auto fn = real<gpointer (*)(gsize)>("g_slice_alloc0");
  gpointer block = fn(size);
  record(libscene::testing::SliceCall::kAlloc0, size, block);
  return block;
}

LOGGED void g_slice_free1(gsize size, gpointer block) {
  static auto fn = real<void (*)(gsize, gpointer)>("g_slice_free1");
  record(libscene::testing::SliceCall::kFree, size, block);
  fn(size, block);
}

}  // extern "C"

namespace libscene::testing {

SliceLog::SliceLog() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
  g_recording = true;
}

SliceLog::~SliceLog() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
  g_calls.clear();
}

std::vector<SliceCall> SliceLog::calls(bool frees_only) const {
  std::lock_guard lock(g_mutex);
  std::vector<SliceCall> out;
  for (const auto &call : g_calls) {
    if (!frees_only || call.kind == SliceCall::kFree) out.push_back(call);
  }
  return out;
}

}  // namespace libscene::testing
