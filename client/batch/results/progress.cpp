/*
 * Turns run counts into text for people: a closing summary, a periodic status line and a progress
 * display. The functions only format what they are handed and write nothing themselves. All three
 * build on the sum over the statuses, in which a failure is whatever finished with a status other
 * than ok.
 */
#include "results/progress.h"

#include <cstdio>
#include <numeric>

namespace orv::batch {

// The std::size_t{0} start value sets the type of the sum; a plain 0 would add up in int.
std::size_t run_counts::finished() const { return std::accumulate(by_status.begin(), by_status.end(), std::size_t{0}); }

std::string summary_line(const run_counts& counts, double elapsed_seconds) {
  const std::size_t total = counts.total();
  std::string line = "orv-plate-batch: " + std::to_string(total) + (total == 1 ? " photo in " : " photos in ");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", elapsed_seconds);
  line += seconds;
  line += " s:";
  const char* separator = " ";
  // Statuses appear in enum order, zeros included, so the values must run from 0 without gaps.
  for (std::size_t i = 0; i < photo_status_count; ++i) {
    line += separator;
    line += status_name(static_cast<photo_status>(i));
    line += " " + std::to_string(counts.by_status[i]);
    separator = ", ";
  }
  line += ", skipped " + std::to_string(counts.skipped);
  line += ", not started " + std::to_string(counts.not_started);
  // The hosts come from a set, so each is named once, in sorted order; with none known the count
  // stands without parentheses.
  if (counts.left_to_others != 0) {
    line += ", left to others " + std::to_string(counts.left_to_others);
    const char* between = " (";
    for (const std::string& host : counts.other_hosts) {
      line += between + host;
      between = ", ";
    }
    if (!counts.other_hosts.empty()) line += ")";
  }
  line += "\n";
  return line;
}

// `before` must be an earlier snapshot of the same counts, as the unsigned differences would wrap
// if a count had dropped. From 100 finished with 3 failed to 156 with 5, the window shows 56
// photos: 2 failed, 54 ok.
std::string status_text(const run_counts& now, const run_counts& before, double since_seconds,
                        std::size_t waiting_to_retry) {
  const std::size_t failed_before = before.failed();
  const std::size_t done_before = before.finished();
  char since[32];
  std::snprintf(since, sizeof since, "%.0f s", since_seconds);
  return "status: " + std::to_string(now.finished()) + " photos since the start (ok " +
         std::to_string(now.finished() - now.failed()) + ", failed " + std::to_string(now.failed()) + "), " +
         std::to_string(now.finished() - done_before) + " in the last " + since + " (ok " +
         std::to_string(now.finished() - done_before - (now.failed() - failed_before)) + ", failed " +
         std::to_string(now.failed() - failed_before) + "); " + std::to_string(waiting_to_retry) +
         " wait to be tried again";
}

std::string progress_text(const run_counts& counts, std::optional<std::size_t> to_send, double elapsed_seconds) {
  const std::size_t done = counts.finished();
  std::string text = std::to_string(done) + (to_send ? "/" + std::to_string(*to_send) : std::string()) + " done, " +
                     std::to_string(counts.failed()) + " failed";
  // Without a finished photo or elapsed time there is no pace, and the time left would divide by
  // zero.
  if (done == 0 || elapsed_seconds <= 0) return text;
  const double pace = static_cast<double>(done) / elapsed_seconds;
  char figures[96];
  if (to_send) {
    // 20 done of 50 after 10 s is 2.0 photos/s and 15 s left; `to_send` must not be below `done`,
    // since the subtraction is unsigned.
    std::snprintf(figures, sizeof figures, ", %.1f photos/s, %.0f s left", pace,
                  static_cast<double>(*to_send - done) / pace);
  } else {
    std::snprintf(figures, sizeof figures, ", %.1f photos/s", pace);
  }
  return text + figures;
}

}  // namespace orv::batch
