// scenetool's frame ring commands: "ring create|publish|status|unlink" and "watch".
#pragma once

namespace scenetool {

// argv[0] is "ring"; argv[1] names the action.
int run_ring(int argc, char **argv);
int run_watch(int argc, char **argv);

}  // namespace scenetool
