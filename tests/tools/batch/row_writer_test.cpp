// The writer every store shares, driven by a made-up backend: tickets in
// order, committed() only for what the backend wrote, rows kept across a
// backend that cannot write just now, and the end of a failed store.

#include "store/row_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace orv::batch {

namespace {

using namespace std::chrono_literals;

// Answers as its switches say and notes what it was given. A refused or failed write notes no
// rows, so tickets_ lists exactly those answered with done.
class made_up_backend : public row_sink {
 public:
  row_step write(const std::vector<queued_row>& rows, std::string& problem) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    if (refuse_ > 0) {
      // Counts down, so the writer must offer its rows again until the refusals are used up.
      --refuse_;
      return row_step::later;
    }
    if (fail_) {
      problem = "the disk is full";
      return row_step::failed;
    }
    for (const queued_row& row : rows) {
      tickets_.push_back(row.ticket);
      paths_.push_back(row.result.path);
      contents_.push_back(row.content);
    }
    return row_step::done;
  }
  // Puts the next call 5 ms ahead each time, so upkeep keeps coming round between the writes. It
  // touches no member and needs no lock.
  row_step tend(std::chrono::steady_clock::time_point& next, std::string&) override {
    next = std::chrono::steady_clock::now() + 5ms;
    return row_step::done;
  }
  // Counts its calls, so a test can tell an end that ran once from one that ran twice or not at
  // all.
  bool stopped(std::string& problem) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++stops_;
    if (fail_stop_) problem = "could not let go";
    return !fail_stop_;
  }

  // The tests set the switches before start() and read the notes after finish() without taking
  // this mutex; reading them in between would need it.
  std::mutex mutex_;
  int refuse_ = 0;
  bool fail_ = false;
  bool fail_stop_ = false;
  int writes_ = 0;
  int stops_ = 0;
  std::vector<std::uint64_t> tickets_;
  std::vector<std::string> paths_;
  std::vector<std::string> contents_;
};

photo_result named(std::string path) {
  photo_result result;
  result.path = std::move(path);
  return result;
}

// Waits, as the tool does, on the wake-up descriptor until `ready` holds.
template <typename Ready>
bool wait_for(const row_writer& writer, Ready ready) {
  // The limit turns a row that never gets committed into a failed test and not a hang. Each poll
  // lasts at most 100 ms, so ready() is asked again even without a wake-up.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd wake{writer.wake_fd(), POLLIN, 0};
    ::poll(&wake, 1, 100);
    std::uint64_t count = 0;
    // Takes the pending count, as otherwise the next poll would return at once and the loop would
    // spin. After a poll that timed out there is nothing to take, so the result is ignored.
    [[maybe_unused]] const ssize_t n = ::read(writer.wake_fd(), &count, sizeof count);
  }
  return true;
}

TEST(RowWriter, CommitsEveryRowInTicketOrderAndEndsOnce) {
  // The paces differ in time and in rows per write: with at most 3, the ten rows need four writes
  // or more, and the tickets must still arrive in order.
  for (const row_pace pace : {row_pace{0ms, 1000}, row_pace{25ms, 2048}, row_pace{0ms, 3}}) {
    made_up_backend backend;
    row_writer writer(backend, pace);
    std::string problem;
    ASSERT_TRUE(writer.start(problem)) << problem;
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 10; ++i) tickets.push_back(writer.record(named("cam/" + std::to_string(i)), "c" + std::to_string(i)));
    // Tickets start at 1, which leaves 0 to mean that a row was not taken.
    for (std::size_t i = 0; i < tickets.size(); ++i) EXPECT_EQ(tickets[i], i + 1);
    ASSERT_TRUE(wait_for(writer, [&] { return writer.committed() == 10; }));
    ASSERT_TRUE(writer.finish(""));
    EXPECT_EQ(writer.record(named("cam/late")), 0u) << "nothing is taken after the end";
    // A second finish() repeats the good outcome without calling stopped() again, as the count of
    // 1 below shows.
    EXPECT_TRUE(writer.finish(""));
    EXPECT_EQ(backend.stops_, 1);
    EXPECT_EQ(backend.tickets_, tickets);
    ASSERT_EQ(backend.paths_.size(), 10u);
    EXPECT_EQ(backend.paths_[9], "cam/9");
    EXPECT_EQ(backend.contents_[9], "c9");
  }
}

TEST(RowWriter, KeepsRowsInOrderWhileTheBackendCannotWrite) {
  made_up_backend backend;
  backend.refuse_ = 3;
  row_writer writer(backend, row_pace{0ms, 2});
  std::string problem;
  ASSERT_TRUE(writer.start(problem)) << problem;
  for (int i = 0; i < 5; ++i) writer.record(named("cam/" + std::to_string(i)));
  // Nothing waits for the rows before this, so finish() itself has to see them through the
  // refusals.
  ASSERT_TRUE(writer.finish(""));
  EXPECT_EQ(writer.committed(), 5u);
  EXPECT_EQ(backend.tickets_, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Three refused writes, then five rows at two per write need three more.
  EXPECT_GE(backend.writes_, 3 + 3);
}

TEST(RowWriter, AFailedBackendFailsTheStoreForGood) {
  made_up_backend backend;
  backend.fail_ = true;
  row_writer writer(backend, row_pace{0ms, 1000});
  std::string problem;
  ASSERT_TRUE(writer.start(problem)) << problem;
  // The row still gets its ticket, since the failure only comes to light when the backend is asked
  // to write.
  EXPECT_EQ(writer.record(named("cam/a")), 1u);
  ASSERT_TRUE(wait_for(writer, [&] { return writer.failed(); }));
  EXPECT_EQ(writer.problem(), "the disk is full");
  EXPECT_EQ(writer.committed(), 0u);
  EXPECT_EQ(writer.record(named("cam/b")), 0u);
  EXPECT_FALSE(writer.finish(""));
  EXPECT_EQ(backend.stops_, 0) << "a failed store does nothing at its end";
}

TEST(RowWriter, AFailureFromOutsideStopsTheWriterAndKeepsTheFirstProblem) {
  made_up_backend backend;
  row_writer writer(backend, row_pace{0ms, 1000});
  std::string problem;
  ASSERT_TRUE(writer.start(problem)) << problem;
  // No row is queued here: a failure reported by a caller must close the writer just as a failed
  // write does.
  writer.fail("the database refused a claim");
  writer.fail("a later problem");
  EXPECT_EQ(writer.record(named("cam/a")), 0u);
  EXPECT_FALSE(writer.finish(""));
  EXPECT_EQ(writer.problem(), "the database refused a claim");
}

TEST(RowWriter, WhatFailsAtTheEndIsTheProblem) {
  made_up_backend backend;
  backend.fail_stop_ = true;
  row_writer writer(backend, row_pace{0ms, 1000});
  std::string problem;
  ASSERT_TRUE(writer.start(problem)) << problem;
  writer.record(named("cam/a"));
  EXPECT_FALSE(writer.finish(""));
  // The row was written before stopped() failed, so it counts as committed although finish()
  // returns false.
  EXPECT_EQ(writer.committed(), 1u);
  EXPECT_EQ(writer.problem(), "could not let go");
}

}  // namespace

}  // namespace orv::batch
