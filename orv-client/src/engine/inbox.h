#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/job.h"
#include "support/event_fd.h"

namespace orv::detail {

// The engine's side that any thread touches: photos submitted and not yet
// taken by the worker, the count of photos not yet ended that bounds them,
// and the controls (cancel, wind down, stop). The worker sleeps on one
// descriptor, wake_descriptor(), which every one of them makes readable.
// cancel() and wind_down() touch only lock-free counters and that
// descriptor, so they are safe from a signal handler.
//
// The inbox never ends a photo: whatever is put in is taken by the worker,
// which ends it, so that no result is ever delivered from inside a
// submission (a callback that submits again would otherwise recurse without
// end). For the same reason a photo with a callback is refused, not taken,
// once the client winds down or is being destroyed: a callback that submits
// again would otherwise be called again for ever, and the client could
// never be destroyed.
class inbox {
 public:
  // At most `max_pending` photos put in and not yet ended, for put() with
  // waiting.
  explicit inbox(std::size_t max_pending) : max_pending_(max_pending) {}

  // False when no descriptor could be had.
  bool ready() const { return alarm_.fd() != -1; }
  int wake_descriptor() const { return alarm_.fd(); }
  void clear_wake() const { alarm_.clear(); }

  // Any thread. Takes the photo. While max_pending photos are pending it
  // waits for one to end when `wait` is set, and otherwise returns false at
  // once, leaving the photo to the caller. With `refuse_once_closed` it
  // returns false too, leaving the photo, after wind_down() or stop(), also
  // when either comes while it waits.
  bool put(std::unique_ptr<job>& photo, bool wait, bool refuse_once_closed);
  void cancel() {
    cancels_.fetch_add(1);
    alarm_.tell();
  }
  void wind_down() {
    winding_down_.store(true);
    alarm_.tell();
  }
  // The client is being destroyed: what runs is cancelled, and photos put
  // in from now on are marked so that the worker ends them unsent.
  void stop();

  // The worker's side.
  std::vector<std::unique_ptr<job>> take();
  std::uint64_t cancel_count() const { return cancels_.load(); }
  bool winding_down() const { return winding_down_.load(); }
  // Whether the client is being destroyed and nothing is left to take.
  bool stopped_and_empty();
  // A photo that was put in has ended.
  void ended_one();

 private:
  const std::size_t max_pending_;
  std::mutex mutex_;
  std::condition_variable room_;
  // Under mutex_.
  std::vector<std::unique_ptr<job>> photos_;
  std::size_t pending_ = 0;
  std::size_t waiting_for_room_ = 0;
  bool stopping_ = false;

  std::atomic<std::uint64_t> cancels_{0};
  std::atomic<bool> winding_down_{false};
  const event_fd alarm_;

  static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                "cancel() and wind_down() must be safe from a signal handler");
};

}  // namespace orv::detail
