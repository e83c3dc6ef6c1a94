/*
 * Callers queue rows under the mutex, and one thread takes them out in batches and hands them to
 * the sink with the mutex released, so recording does not wait for a write. Each pass of the loop
 * tends the sink, waits for rows, gathers, then writes. The first problem set ends the loop and
 * makes record() return 0. finish() lets the queue drain before it joins the thread.
 */
#include "store/row_writer.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iterator>

namespace orv::batch {

bool row_writer::start(std::string& problem) {
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so signals are blocked before it exists and restored
  // for the caller afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    problem = std::string("cannot start its writer: ") + e.what();
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

std::uint64_t row_writer::record(const photo_result& result, std::string content) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!problem_.empty() || stopping_) return 0;
  if (queue_.empty()) first_queued_ = std::chrono::steady_clock::now();
  queue_.push_back({++last_ticket_, result, std::move(content)});
  // Only these two sizes end a wait: the first row the idle one, a full batch the gathering. With
  // 1000 rows per write, rows 2 to 999 wake nobody.
  if (queue_.size() == 1 || queue_.size() == pace_.rows_per_write) arrived_.notify_one();
  return last_ticket_;
}

void row_writer::fail(const std::string& problem) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (problem_.empty()) problem_ = problem;
  arrived_.notify_one();
  wake_.tell();
}

std::string row_writer::problem() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return problem_;
}

bool row_writer::failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !problem_.empty();
}

void row_writer::nudge() {
  const std::lock_guard<std::mutex> lock(mutex_);
  nudged_ = true;
  arrived_.notify_one();
}

void row_writer::run() {
  using steady = std::chrono::steady_clock;
  std::vector<queued_row> rows;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!problem_.empty()) break;
    // Cleared before the lock is dropped, so a nudge that comes during tend() survives and ends
    // the next wait.
    nudged_ = false;
    auto next = steady::time_point::max();
    std::string cause;
    lock.unlock();
    const row_step tended = sink_.tend(next, cause);
    lock.lock();
    if (tended == row_step::failed) {
      if (problem_.empty()) problem_ = cause;
      break;
    }
    const auto woken = [this] { return nudged_ || !problem_.empty(); };
    if (tended == row_step::later) {
      arrived_.wait_until(lock, next, woken);
      continue;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      arrived_.wait_until(lock, next, [&] { return woken() || !queue_.empty() || stopping_; });
      continue;
    }
    if (pace_.gather.count() > 0) {
      arrived_.wait_until(lock, first_queued_ + pace_.gather, [this] {
        return queue_.size() >= pace_.rows_per_write || stopping_ || !problem_.empty();
      });
      if (!problem_.empty()) break;
    }
    rows.clear();
    if (queue_.size() <= pace_.rows_per_write) {
      rows.swap(queue_);
    } else {
      // The oldest rows go first: 2500 queued at 1000 per write leave as 1000, 1000 and 500, the
      // rest gathering anew from now.
      const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(pace_.rows_per_write);
      rows.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
      queue_.erase(queue_.begin(), end);
      first_queued_ = steady::now();
    }
    lock.unlock();
    const row_step written = sink_.write(rows, cause);
    lock.lock();
    if (written == row_step::done) {
      // The queue is in ticket order, so the last row's ticket covers the whole batch; it is
      // stored before the caller is woken to read it.
      committed_.store(rows.back().ticket);
      wake_.tell();
      continue;
    }
    if (written == row_step::failed) {
      if (problem_.empty()) problem_ = cause;
      queue_.clear();
      break;
    }
    // Kept, in order, for when the backend can write again.
    queue_.insert(queue_.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  if (problem_.empty()) {
    lock.unlock();
    std::string cause;
    const bool ended = sink_.stopped(cause);
    lock.lock();
    if (!ended && problem_.empty()) problem_ = cause;
  }
  wake_.tell();
}

bool row_writer::finish(const std::string& unwritten) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return problem_.empty();
    finished_ = true;
    stopping_ = true;
    arrived_.notify_one();
  }
  // Joined without the mutex, which run() needs in order to end.
  if (thread_.joinable()) thread_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (problem_.empty() && !queue_.empty()) problem_ = unwritten.empty() ? "results were not written" : unwritten;
  return problem_.empty();
}

}  // namespace orv::batch
