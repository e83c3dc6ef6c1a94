#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <vector>

#include "engine/rate_gate.h"

namespace orv::detail {

using photo_id = std::uint64_t;

// Decides which photo's attempt starts when. It holds no photo, only ids,
// and reads no clock: every call is given the time, in seconds on a steady
// clock, so tables of cases run on made-up times.
//
// A photo the scheduler knows is in exactly one of four states:
//   queued   never started, in the order added;
//   waiting  between attempts, not before its due time;
//   held     its attempt was turned away while a connection was being
//            opened (connection_gate): it waits for that connection, and
//            nothing else starts meanwhile, since it would find no room either;
//   running  between started() and ended().
// A photo leaves the scheduler only from running (ended) or through
// take_queued() and take_waiting(); so a caller that gives every photo it
// takes back a result, and every one it is given by next() either
// started() or dropped(), ends every photo exactly once.
class scheduler {
 public:
  // At most `jobs` running at once; at most `rate` starts a second (0: no
  // limit), evenly spaced.
  scheduler(int jobs, double rate);

  void add(photo_id id);
  void retry_at(photo_id id, double due);

  // The photo whose attempt may start at `now`, taken out of queued or
  // waiting, or nothing while every job is busy, the rate gate is shut or
  // nothing is due. A due retry comes before a photo not yet tried, the
  // earliest due first. The caller must then call started() or, when the
  // photo cannot be sent at all, dropped().
  std::optional<photo_id> next(double now);
  void started(double now);
  void dropped() { --taken_; }
  void ended() { --running_; }

  // A photo whose attempt ended (ended() was called) without starting,
  // turned away by the connection gate. While any photo is held, next()
  // gives none.
  void hold(photo_id id) { held_.push_back(id); }
  // The connection the held photos waited for is up (or failed): they are
  // due at `now`, before any photo not yet tried.
  void release_held(double now);

  // The earliest time at which next() may give a photo, or nothing when
  // that waits for an attempt to end or for a photo to be added.
  std::optional<double> next_wake(double now) const;

  std::vector<photo_id> take_queued();
  // The photos between attempts: waiting, then held.
  std::vector<photo_id> take_waiting();

  std::size_t running() const { return running_; }
  std::size_t queued() const { return queued_.size(); }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t held() const { return held_.size(); }
  bool empty() const {
    return running_ == 0 && taken_ == 0 && queued_.empty() && waiting_.empty() && held_.empty();
  }

 private:
  struct retry {
    double due;
    std::uint64_t order;  // first come first served among equal due times
    photo_id id;
    bool operator>(const retry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  bool job_free() const { return running_ + taken_ < jobs_; }

  std::size_t jobs_;
  rate_gate gate_;
  std::deque<photo_id> queued_;
  std::vector<photo_id> held_;
  std::priority_queue<retry, std::vector<retry>, std::greater<>> waiting_;
  std::uint64_t retries_added_ = 0;
  std::size_t running_ = 0;
  std::size_t taken_ = 0;  // given by next(), not yet started or dropped
};

}  // namespace orv::detail
