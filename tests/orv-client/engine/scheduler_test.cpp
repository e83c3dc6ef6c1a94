/*
 * Drives a scheduler with made-up times and checks which photo starts next and when to look again.
 * A photo is queued with add, taken with next, and then either reported with started or given up
 * with dropped; ended frees its job, after which retry_at or hold can bring it back. next gives a
 * due retry first and then the queue in order, within the limits on jobs and rate. next_wake names
 * the time worth waiting for, or nothing when an event must come first.
 */
#include "engine/scheduler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using orv::detail::photo_id;
using orv::detail::scheduler;

// Starts whatever the scheduler gives at `now` and returns the ids in order.
std::vector<photo_id> start_all(scheduler& s, double now) {
  std::vector<photo_id> started;
  while (const std::optional<photo_id> id = s.next(now)) {
    s.started(now);
    started.push_back(*id);
  }
  return started;
}

TEST(Scheduler, JobsBoundWhatRuns) {
  scheduler s(2, 0);
  for (photo_id id : {1, 2, 3}) s.add(id);
  EXPECT_EQ(start_all(s, 0), (std::vector<photo_id>{1, 2}));
  EXPECT_EQ(s.next_wake(0), std::nullopt) << "a busy scheduler waits for an attempt to end";
  s.ended();
  EXPECT_EQ(start_all(s, 0.5), (std::vector<photo_id>{3}));
}

TEST(Scheduler, RateSpacesStarts) {
  scheduler s(8, 4);
  for (photo_id id : {1, 2, 3}) s.add(id);
  EXPECT_EQ(start_all(s, 0), (std::vector<photo_id>{1}));
  // At 4 a second, starts lie 0.25 s apart; the answer is the time of the slot, not the time left
  // until it.
  EXPECT_EQ(s.next_wake(0.1), 0.25);
  EXPECT_EQ(start_all(s, 0.25), (std::vector<photo_id>{2}));
  EXPECT_EQ(start_all(s, 0.3), (std::vector<photo_id>{}));
  EXPECT_EQ(start_all(s, 0.5), (std::vector<photo_id>{3}));
}

TEST(Scheduler, DueRetryBeforeNewPhoto) {
  scheduler s(1, 0);
  s.add(1);
  s.add(2);
  ASSERT_EQ(start_all(s, 0), (std::vector<photo_id>{1}));
  s.ended();
  s.retry_at(1, 2.0);
  EXPECT_EQ(start_all(s, 1.0), (std::vector<photo_id>{2})) << "a retry not yet due lets a new photo go first";
  s.ended();
  EXPECT_EQ(s.next_wake(1.5), 2.0);
  s.add(3);
  EXPECT_EQ(start_all(s, 2.0), (std::vector<photo_id>{1}));
}

TEST(Scheduler, EarliestDueRetryFirstThenOrderAdded) {
  scheduler s(4, 0);
  // Given out of order: 8 and 9 are due together and keep the order added, 7 comes last although
  // it was added first.
  s.retry_at(7, 3.0);
  s.retry_at(8, 1.0);
  s.retry_at(9, 1.0);
  EXPECT_EQ(s.next_wake(0), 1.0);
  EXPECT_EQ(start_all(s, 5.0), (std::vector<photo_id>{8, 9, 7}));
}

TEST(Scheduler, DroppedPhotoFreesItsJobAndSpendsNoRate) {
  scheduler s(1, 1);
  s.add(1);
  s.add(2);
  ASSERT_EQ(s.next(0), photo_id{1});
  EXPECT_EQ(s.next(0), std::nullopt) << "a photo taken but not yet started holds its job";
  s.dropped();
  EXPECT_EQ(start_all(s, 0), (std::vector<photo_id>{2})) << "a photo that could not be sent spends no start";
}

TEST(Scheduler, RateGateHoldsWakeOfADueRetry) {
  scheduler s(4, 2);
  s.add(1);
  ASSERT_EQ(start_all(s, 0), (std::vector<photo_id>{1}));
  s.ended();
  s.retry_at(1, 0.1);
  // The retry is due at 0.1, but at 2 a second the start at 0 keeps the next one back until 0.5.
  EXPECT_EQ(s.next_wake(0.1), 0.5);
}

TEST(Scheduler, TakingLeavesOnlyRunning) {
  scheduler s(1, 0);
  for (photo_id id : {1, 2, 3}) s.add(id);
  ASSERT_EQ(start_all(s, 0), (std::vector<photo_id>{1}));
  s.retry_at(9, 10.0);
  EXPECT_EQ(s.take_queued(), (std::vector<photo_id>{2, 3}));
  EXPECT_EQ(s.take_waiting(), (std::vector<photo_id>{9}));
  EXPECT_FALSE(s.empty());
  EXPECT_EQ(s.next_wake(0), std::nullopt);
  s.ended();
  EXPECT_TRUE(s.empty());
}

}  // namespace

// A photo turned away while a connection is being opened holds every start
// back until that connection is up, then goes before photos not yet tried.
namespace {

TEST(Scheduler, HeldPhotoBlocksStartsUntilReleased) {
  scheduler s(4, 0);
  for (photo_id id : {1, 2, 3}) s.add(id);
  ASSERT_EQ(start_all(s, 0), (std::vector<photo_id>{1, 2, 3}));
  s.add(4);
  s.ended();
  // The attempt has ended and two of the four jobs are free, so it is the hold, not a lack of
  // jobs, that stops photo 4.
  s.hold(1);
  EXPECT_EQ(s.next(0.1), std::nullopt) << "nothing starts while a photo is held";
  EXPECT_EQ(s.next_wake(0.1), std::nullopt) << "the connection's end wakes the loop, not a time";
  EXPECT_FALSE(s.empty());
  s.release_held(0.2);
  EXPECT_EQ(start_all(s, 0.2), (std::vector<photo_id>{1, 4}));
}

TEST(Scheduler, TakeWaitingTakesHeldPhotosToo) {
  scheduler s(2, 0);
  s.add(1);
  s.add(2);
  ASSERT_EQ(start_all(s, 0), (std::vector<photo_id>{1, 2}));
  s.ended();
  s.ended();
  s.retry_at(1, 5.0);
  s.hold(2);
  // 1 was waiting for its time, 2 was held; both come back in one list.
  EXPECT_EQ(s.take_waiting(), (std::vector<photo_id>{1, 2}));
  EXPECT_TRUE(s.empty());
}

}  // namespace
