#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job.h"
#include "support/event_fd.h"

namespace orv::detail {

// The engine's side that any thread touches: photos submitted and not yet
// taken by the worker, and the controls (cancel, wind down, stop). The
// worker sleeps on one descriptor, wake_descriptor(), which every one of
// them makes readable. cancel() and wind_down() touch only lock-free
// counters and that descriptor, so they are safe from a signal handler.
class inbox {
 public:
  // False when no descriptor could be had.
  bool ready() const { return alarm_.fd() != -1; }
  int wake_descriptor() const { return alarm_.fd(); }
  void clear_wake() const { alarm_.clear(); }

  // Any thread. Takes the photo, or leaves it in `photo` with why not.
  bool put(std::unique_ptr<job>& photo, photo_status& refused_as, std::string& refusal);
  void cancel() {
    cancels_.fetch_add(1);
    alarm_.tell();
  }
  void wind_down() {
    winding_down_.store(true);
    alarm_.tell();
  }
  // The client is being destroyed: nothing more is taken, and what runs is cancelled.
  void stop();

  // The worker's side.
  std::vector<std::unique_ptr<job>> take();
  std::uint64_t cancel_count() const { return cancels_.load(); }
  bool winding_down() const { return winding_down_.load(); }
  // Whether the client is being destroyed and nothing is left to take.
  bool stopped_and_empty();
  // The worker cannot go on: every later submission is refused with `problem`.
  void fail(std::string problem);

 private:
  std::mutex mutex_;
  // Under mutex_.
  std::vector<std::unique_ptr<job>> photos_;
  bool stopping_ = false;
  std::string failure_;

  std::atomic<std::uint64_t> cancels_{0};
  std::atomic<bool> winding_down_{false};
  const event_fd alarm_;

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                "cancel() and wind_down() must be safe from a signal handler");
};

}  // namespace orv::detail
