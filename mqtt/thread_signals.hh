// Threads that take none of the signals that end a program, so that the program's handlers run
// in its own threads: the bridge's network and worker threads, and any worker pool.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace libscene::mqtt {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT in the calling thread while alive, so that threads
// started meanwhile inherit the mask.
class ThreadSignalsBlocked {
 public:
  ThreadSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~ThreadSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  ThreadSignalsBlocked(const ThreadSignalsBlocked &) = delete;
  ThreadSignalsBlocked &operator=(const ThreadSignalsBlocked &) = delete;

 private:
  sigset_t previous_;
};

}  // namespace libscene::mqtt
