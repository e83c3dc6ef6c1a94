#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "source/photo_source.h"
#include "support/backoff.h"

namespace orv::batch {

// The photos of this run's source that another live worker held when they
// were decided. A fleet's run ends with every photo ended only if someone
// sends the photos of a worker that died, so these are asked about again,
// a batch at a time, once the run has nothing else to do: a photo another
// worker finished is left to it, one whose holder's lease ran out is this
// run's to send. The first round comes soon, and each waits twice as long
// as the one before, up to the back-off's cap: the others
// are likely busy with their last photos when this run runs out, and a
// lease runs for most of a minute.
class held_elsewhere {
 public:
  // `rounds` spaces the rounds: its wait before round n + 1, from the
  // start of round n.
  explicit held_elsewhere(orv::detail::backoff rounds) : rounds_(rounds) {}

  void add(photo_entry photo, const std::string& holder);
  bool empty() const { return held_.empty() && round_.empty(); }
  std::size_t size() const { return held_.size() + round_.size(); }

  // Whether it is time to ask again; `now` on the steady clock.
  bool due(std::chrono::steady_clock::time_point now) const {
    return !round_.empty() || (!held_.empty() && now >= next_ask_);
  }
  // Moves up to `most` photos out to be decided again. A round asks about
  // every photo held when it began, a batch at a time; those still held
  // elsewhere are added back for the next round, an interval later.
  std::vector<photo_entry> take(std::size_t most, std::chrono::steady_clock::time_point now);
  // How long until due, for the caller's wait; zero when due already.
  std::chrono::milliseconds until_due(std::chrono::steady_clock::time_point now) const;

  // A photo found ended by another worker: left to it for good.
  void left_to_other() { ++left_; }
  std::size_t left() const { return left_; }
  // The hosts of the workers that held photos of this run, in order.
  const std::set<std::string>& hosts() const { return hosts_; }

 private:
  std::chrono::steady_clock::duration interval() const;

  const orv::detail::backoff rounds_;
  int rounds_begun_ = 0;
  std::vector<photo_entry> held_;   // for the next round
  std::vector<photo_entry> round_;  // of the round under way, not yet asked about
  std::set<std::string> hosts_;
  std::chrono::steady_clock::time_point next_ask_{};
  std::size_t left_ = 0;
};

}  // namespace orv::batch
