/*
 * Photos held by other workers gather in one list while a round drains the other. take() swaps the
 * two once the round is empty, without looking at the time, so callers ask due() first.
 */
#include "run/held_elsewhere.h"

#include <algorithm>

namespace orv::batch {

std::chrono::steady_clock::duration held_elsewhere::interval() const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(rounds_.wait(rounds_begun_ + 1, 0.0));
}

void held_elsewhere::add(photo_entry photo, const std::string& holder) {
  // Only the first photo into an empty set starts the wait; later ones do not push it back.
  if (held_.empty() && round_.empty()) next_ask_ = std::chrono::steady_clock::now() + interval();
  held_.push_back(std::move(photo));
  if (!holder.empty()) hosts_.insert(holder);
}

std::vector<photo_entry> held_elsewhere::take(std::size_t most, std::chrono::steady_clock::time_point now) {
  if (round_.empty()) {
    round_.swap(held_);
    next_ask_ = now + interval();
    ++rounds_begun_;
  }
  const std::size_t count = std::min(most, round_.size());
  std::vector<photo_entry> taken(std::make_move_iterator(round_.end() - static_cast<std::ptrdiff_t>(count)),
                                 std::make_move_iterator(round_.end()));
  round_.resize(round_.size() - count);
  return taken;
}

std::chrono::milliseconds held_elsewhere::until_due(std::chrono::steady_clock::time_point now) const {
  if (!round_.empty() || now >= next_ask_) return std::chrono::milliseconds(0);
  // The cast drops fractions, so 2.7 ms left gives 3, not an early wake-up at 2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(next_ask_ - now) + std::chrono::milliseconds(1);
}

}  // namespace orv::batch
