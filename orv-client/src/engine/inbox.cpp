#include "engine/inbox.h"

namespace orv::detail {

bool inbox::put(std::unique_ptr<job>& photo, photo_status& refused_as, std::string& refusal) {
  bool was_empty = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
      refusal = failure_;
      refused_as = photo_status::transfer_error;
      return false;
    }
    if (stopping_) {
      refusal = "the client was being destroyed";
      refused_as = photo_status::interrupted;
      return false;
    }
    photo->generation = cancels_.load();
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

void inbox::fail(std::string problem) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(problem);
}

}  // namespace orv::detail
