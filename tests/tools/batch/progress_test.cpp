#include "results/progress.h"

#include <gtest/gtest.h>

namespace orv::batch {

namespace {

run_counts sample_counts() {
  run_counts counts;
  for (int i = 0; i < 8; ++i) counts.add(photo_status::ok);
  counts.add(photo_status::http_error);
  counts.add(photo_status::file_error);
  return counts;
}

TEST(SummaryLine, HasTheFixedShape) {
  EXPECT_EQ(summary_line(sample_counts(), 2.3454),
            "orv-plate-batch: 10 photos in 2.345 s: ok 8, http_error 1, transfer_error 0, file_error 1, "
            "too_large 0, interrupted 0, answer_error 0, skipped 0, not started 0\n");

  run_counts resumed;
  resumed.add(photo_status::interrupted);
  resumed.add(photo_status::too_large);
  resumed.add(photo_status::transfer_error);
  resumed.add(photo_status::answer_error);
  resumed.skipped = 5;
  resumed.not_started = 7;
  EXPECT_EQ(summary_line(resumed, 0),
            "orv-plate-batch: 16 photos in 0.000 s: ok 0, http_error 0, transfer_error 1, file_error 0, "
            "too_large 1, interrupted 1, answer_error 1, skipped 5, not started 7\n");

  // On a shared database: the photos other workers sent, and their hosts.
  run_counts shared = sample_counts();
  shared.left_to_others = 12;
  shared.other_hosts = {"site-c", "site-b"};
  EXPECT_EQ(summary_line(shared, 1),
            "orv-plate-batch: 22 photos in 1.000 s: ok 8, http_error 1, transfer_error 0, file_error 1, "
            "too_large 0, interrupted 0, answer_error 0, skipped 0, not started 0, left to others 12 (site-b, site-c)\n");

  run_counts single;
  single.add(photo_status::ok);
  EXPECT_EQ(summary_line(single, 0.25),
            "orv-plate-batch: 1 photo in 0.250 s: ok 1, http_error 0, transfer_error 0, file_error 0, "
            "too_large 0, interrupted 0, answer_error 0, skipped 0, not started 0\n");
}

TEST(StatusText, CountsSinceTheStartAndSinceTheLastLine) {
  run_counts before;
  before.by_status[static_cast<std::size_t>(photo_status::ok)] = 10;
  before.by_status[static_cast<std::size_t>(photo_status::http_error)] = 2;
  run_counts now = before;
  now.by_status[static_cast<std::size_t>(photo_status::ok)] = 15;
  now.by_status[static_cast<std::size_t>(photo_status::transfer_error)] = 3;
  now.skipped = 7;
  EXPECT_EQ(status_text(now, before, 300.2, 4),
            "status: 20 photos since the start (ok 15, failed 5), 8 in the last 300 s (ok 5, failed 3); "
            "4 wait to be tried again");
  EXPECT_EQ(status_text(run_counts{}, run_counts{}, 0.4, 0),
            "status: 0 photos since the start (ok 0, failed 0), 0 in the last 0 s (ok 0, failed 0); "
            "0 wait to be tried again");
}

TEST(ProgressText, ShowsPaceAndTimeLeftOncePhotosFinish) {
  EXPECT_EQ(progress_text(run_counts{}, 40, 0.5), "0/40 done, 0 failed");
  EXPECT_EQ(progress_text(sample_counts(), 40, 2.0), "10/40 done, 2 failed, 5.0 photos/s, 6 s left");
}

}  // namespace

}  // namespace orv::batch
