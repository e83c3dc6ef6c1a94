/*
 * Moves photo ids between the queues and counts the job slots in use. next() takes an id and
 * reserves a slot, which started() turns into a running one. next_wake() applies the same
 * conditions to tell the caller when asking again is worthwhile.
 */
#include "engine/scheduler.h"

#include <algorithm>

namespace orv::detail {

scheduler::scheduler(int jobs, double rate) : jobs_(static_cast<std::size_t>(std::max(jobs, 1))), gate_(rate) {}

void scheduler::add(photo_id id) { queued_.push_back(id); }

void scheduler::retry_at(photo_id id, double due) { waiting_.push({due, retries_added_++, id}); }

void scheduler::release_held(double now) {
  // Equal due times with rising order numbers keep the held photos in their order.
  for (const photo_id id : held_) retry_at(id, now);
  held_.clear();
}

std::optional<photo_id> scheduler::next(double now) {
  if (!held_.empty() || !job_free() || gate_.next_start(now) > now) return std::nullopt;
  photo_id id = 0;
  if (!waiting_.empty() && waiting_.top().due <= now) {
    id = waiting_.top().id;
    waiting_.pop();
  } else if (!queued_.empty()) {
    id = queued_.front();
    queued_.pop_front();
  } else {
    return std::nullopt;
  }
  ++taken_;
  return id;
}

void scheduler::started(double now) {
  // The slot passes from taken to running, so the sum that job_free() checks stays the same.
  --taken_;
  ++running_;
  gate_.record_start(now);
}

std::optional<double> scheduler::next_wake(double now) const {
  if (!held_.empty() || !job_free()) return std::nullopt;
  std::optional<double> due;
  if (!queued_.empty()) due = now;
  if (!waiting_.empty()) due = std::min(due.value_or(waiting_.top().due), waiting_.top().due);
  if (!due) return std::nullopt;
  // With a retry due at 12 and the gate shut until 12.5, the answer is 12.5.
  return std::max(*due, gate_.next_start(now));
}

std::vector<photo_id> scheduler::take_queued() {
  std::vector<photo_id> taken(queued_.begin(), queued_.end());
  queued_.clear();
  return taken;
}

std::vector<photo_id> scheduler::take_waiting() {
  std::vector<photo_id> taken;
  for (; !waiting_.empty(); waiting_.pop()) taken.push_back(waiting_.top().id);
  taken.insert(taken.end(), held_.begin(), held_.end());
  held_.clear();
  return taken;
}

}  // namespace orv::detail
