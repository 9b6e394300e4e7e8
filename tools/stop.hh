// The one way a scenetool command is asked to stop: SIGINT and SIGTERM set a flag that the
// command polls between frames, and interrupt a blocking wait or read in the main thread (no
// SA_RESTART), which then looks at the flag.
#pragma once

namespace scenetool {

void catch_stop_signals();
bool stop_requested();

}  // namespace scenetool
