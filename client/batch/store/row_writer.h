#pragma once

// The part of a store below result_store that every backend shares: the
// rows recorded and not yet written, their tickets, the one thread that
// writes them in batches, what is committed, the wake-up descriptor, the
// store's problem and the end of it all. The backend says only how a batch
// is written and what it keeps up between batches (a connection, leases).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "results/photo_result.h"
#include "support/event_fd.h"

namespace orv::batch {

struct queued_row {
  std::uint64_t ticket = 0;
  photo_result result;
  std::string content;  // hex, for a backend that identifies photos by content
};

// What a backend does on the writer's thread, never with the writer's lock
// held. `later`: not possible just now (the database is away); nothing was
// lost, and the writer asks again when `next` has come.
enum class row_step : unsigned char { done, later, failed };

class row_sink {
 public:
  virtual ~row_sink() = default;
  // Writes `rows` (in ticket order) so that all are durable, or none.
  // On `failed`, `problem` is the store's problem for good.
  virtual row_step write(const std::vector<queued_row>& rows, std::string& problem) = 0;
  // Before each batch and whenever `next` comes: keeps up what the backend
  // keeps, and sets `next` to when it wants to be called again. On `later`
  // no rows are written until it says `done`.
  virtual row_step tend(std::chrono::steady_clock::time_point& next, std::string& problem) {
    next = std::chrono::steady_clock::time_point::max();
    (void)problem;
    return row_step::done;
  }
  // The last call, when every row is written and the store has not failed;
  // false with `problem` set when what it does at the end failed.
  virtual bool stopped(std::string& problem) {
    (void)problem;
    return true;
  }
};

struct row_pace {
  // Rows are gathered for this long after the first of them arrives
  // (zero: written as soon as the writer is free) ...
  std::chrono::milliseconds gather{0};
  // ... or until this many wait; a batch holds at most this many.
  std::size_t rows_per_write = 1000;
};

class row_writer {
 public:
  row_writer(row_sink& sink, row_pace pace) : sink_(sink), pace_(pace) {}
  row_writer(const row_writer&) = delete;
  row_writer& operator=(const row_writer&) = delete;
  ~row_writer() { finish(""); }

  // Whether the wake-up descriptor could be had.
  bool usable() const { return wake_.fd() != -1; }

  // Starts the thread, which takes no signal: they are the tool's. False
  // with `problem` naming the cause when it could not start.
  bool start(std::string& problem);

  // Buffers a row; its ticket, counting from 1, or 0 when the store has
  // failed or is finishing (nothing was buffered).
  std::uint64_t record(const photo_result& result, std::string content = {});

  std::uint64_t committed() const { return committed_.load(); }
  int wake_fd() const { return wake_.fd(); }
  void tell() const { wake_.tell(); }

  // The store has failed for good (the first problem stays); wakes the
  // caller and the writer.
  void fail(const std::string& problem);
  std::string problem() const;
  bool failed() const;

  // Makes the writer call the sink's tend() now rather than at its `next`.
  void nudge();

  // Writes all that is recorded, then stops the thread; `unwritten` is the
  // problem when rows are left although nothing failed. False when any row
  // was lost. Called again, it only says so.
  bool finish(const std::string& unwritten);

 private:
  void run();

  row_sink& sink_;
  const row_pace pace_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<queued_row> queue_;
  std::chrono::steady_clock::time_point first_queued_;
  std::uint64_t last_ticket_ = 0;
  bool stopping_ = false;
  bool nudged_ = false;
  bool finished_ = false;
  std::string problem_;
  std::atomic<std::uint64_t> committed_{0};
  orv::detail::event_fd wake_;
  std::thread thread_;
};

}  // namespace orv::batch
