// Reading and writing scenes is the bridge's heavy work (a busy scene's XML takes a core for
// half a millisecond), while the order of frames must stay that of the stream. OrderedPool runs
// the work on several threads and hands the results on one at a time, in the order of
// submission. Header-only and free of libmosquitto, so the tool's RTSP commands use it too.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/thread_signals.hh"

namespace libscene::mqtt {

// Worker threads when the caller names no number: the cores, up to 8.
inline int default_threads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

template <class Job, class Result>
class OrderedPool {
 public:
  // work runs on any worker, deliver on one thread at a time in submission order. At most
  // `pending` jobs wait or run; submit() waits for room beyond that.
  OrderedPool(int threads, size_t pending, std::function<Result(Job &)> work,
              std::function<void(Result &)> deliver)
      : work_(std::move(work)),
        deliver_(std::move(deliver)),
        pending_(std::max<size_t>(pending, 1)) {
    const ThreadSignalsBlocked blocked;  // the signals stay with the caller's threads
    for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { serve(); });
  }
  ~OrderedPool() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread &worker : workers_) worker.join();
  }
  OrderedPool(const OrderedPool &) = delete;
  OrderedPool &operator=(const OrderedPool &) = delete;

  // cheap: the work takes about as long as handing it to a worker would; it is then done in
  // the calling thread when nothing else is pending (the order holds: nothing is before it).
  void submit(Job job, bool cheap = false) {
    std::unique_lock lock(mutex_);
    if (cheap && submitted_ == delivered_ && !delivering_) {
      ++submitted_;
      delivering_ = true;
      lock.unlock();
      Result result = work_(job);
      deliver_(result);
      lock.lock();
      ++delivered_;
      delivering_ = false;
      room_.notify_all();
      return;
    }
    room_.wait(lock, [&] { return submitted_ - delivered_ < pending_; });
    jobs_.emplace_back(submitted_++, std::move(job));
    lock.unlock();
    work_ready_.notify_one();
  }

  // Waits until everything submitted has been delivered.
  void drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return delivered_ == submitted_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto [number, job] = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Result result = work_(job);
      lock.lock();
      done_.emplace(number, std::move(result));
      // One worker at a time delivers whatever is next in order.
      if (delivering_) continue;
      delivering_ = true;
      for (auto next = done_.find(delivered_); next != done_.end(); next = done_.find(delivered_)) {
        Result ready = std::move(next->second);
        done_.erase(next);
        lock.unlock();
        deliver_(ready);
        lock.lock();
        ++delivered_;
        room_.notify_all();
      }
      delivering_ = false;
    }
  }

  std::function<Result(Job &)> work_;
  std::function<void(Result &)> deliver_;
  const size_t pending_;
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job for the workers, or the end
  std::condition_variable room_;        // a delivery: room for submit(), progress for drain()
  std::deque<std::pair<uint64_t, Job>> jobs_;
  std::map<uint64_t, Result> done_;
  uint64_t submitted_ = 0, delivered_ = 0;
  bool delivering_ = false;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace libscene::mqtt
