// Owning handles of the history store's records, for the suites that use it.
#pragma once

#include <memory>

#include "libscene/history.h"

namespace libscene::testing {

struct CloseHistory {
  void operator()(SceneHistory *h) const noexcept { scene_history_close(h); }
};
using HistoryPtr = std::unique_ptr<SceneHistory, CloseHistory>;

struct FreeQuery {
  void operator()(SceneHistoryQuery *q) const noexcept { scene_history_query_free(q); }
};
using QueryPtr = std::unique_ptr<SceneHistoryQuery, FreeQuery>;

}  // namespace libscene::testing
