#include "engine/inbox.h"

namespace orv::detail {

bool inbox::put(std::unique_ptr<job>& photo, bool wait, bool refuse_once_closed) {
  bool was_empty = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto closed = [&] { return refuse_once_closed && (stopping_ || winding_down_.load()); };
    if (closed()) return false;
    if (pending_ >= max_pending_ && !stopping_) {
      if (!wait) return false;
      ++waiting_for_room_;
      room_.wait(lock, [this] { return pending_ < max_pending_ || stopping_; });
      --waiting_for_room_;
      if (closed()) return false;
    }
    photo->generation = cancels_.load();
    photo->after_stop = stopping_;
    ++pending_;
    was_empty = photos_.empty();
    photos_.push_back(std::move(photo));
  }
  // The worker takes the whole inbox when it wakes: one wake-up for the
  // photos that arrive before it does, not a write and a read for each.
  if (was_empty) alarm_.tell();
  return true;
}

void inbox::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  cancel();
}

std::vector<std::unique_ptr<job>> inbox::take() {
  std::vector<std::unique_ptr<job>> arrived;
  const std::lock_guard<std::mutex> lock(mutex_);
  arrived.swap(photos_);
  return arrived;
}

bool inbox::stopped_and_empty() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ && photos_.empty();
}

void inbox::ended_one() {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --pending_;
    wake = waiting_for_room_ > 0;
  }
  if (wake) room_.notify_one();
}

}  // namespace orv::detail
