#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "results/photo_result.h"

namespace orv::batch {

// How many photos of the run came to what.
struct run_counts {
  std::array<std::size_t, photo_status_count> by_status{};
  std::size_t skipped = 0;      // recorded ok by an earlier run
  std::size_t not_started = 0;  // left when the run was interrupted
  // On a shared database: photos found here that other workers sent, and
  // the hosts of those workers.
  std::size_t left_to_others = 0;
  std::set<std::string> other_hosts;

  void add(photo_status status) { ++by_status[static_cast<std::size_t>(status)]; }
  std::size_t finished() const;
  std::size_t failed() const { return finished() - by_status[static_cast<std::size_t>(photo_status::ok)]; }
  std::size_t total() const { return finished() + skipped + not_started + left_to_others; }
};

// The closing line, line end included, such as
// "orv-plate-batch: 10 photos in 2.345 s: ok 8, http_error 1, ..., not started 0",
// and on a shared database, when others sent any of them,
// ", left to others 12 (site-b, site-c)".
std::string summary_line(const run_counts& counts, double elapsed_seconds);

// A status line's text, without line end, such as "status: 1204 photos since
// the start (ok 1200, failed 4), 56 in the last 300 s (ok 50, failed 6);
// 3 wait to be tried again".
std::string status_text(const run_counts& now, const run_counts& before, double since_seconds,
                        std::size_t waiting_to_retry);

// The terminal's progress text, without "\r" or line end: photos done of
// `to_send`, failures, photos per second and the time left at that pace.
// While the photos are still being listed `to_send` is not known yet
// (nullopt): done, failures and pace only.
std::string progress_text(const run_counts& counts, std::optional<std::size_t> to_send, double elapsed_seconds);

}  // namespace orv::batch
