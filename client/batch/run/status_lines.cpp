/*
 * Writes a run's periodic status line and its warning that a whole window failed, and words the
 * notices of a token outage. look() works from a snapshot of the reporter and returns when it
 * cannot get one.
 */
#include "run/status_lines.h"

#include <cstdio>

namespace orv::batch {

void status_lines::look(reporter& report, const photo_source& photos, double elapsed) {
  run_counts counts;
  reporter::endings endings;
  if (!on() || !report.snapshot_if_free(counts, endings)) return;
  if (elapsed >= next_) {
    // A refused notice leaves next_ as it was, so the line stays due on a later turn.
    if (!report.notice_if_free(status_text(counts, before_, elapsed - last_at_, photos.waiting_to_retry()))) return;
    before_ = counts;
    last_at_ = elapsed;
    next_ = elapsed + every_;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::duration<double>(window_);
  // A success after the warning arms it again.
  if (said_ && endings.last_ok && *endings.last_ok > said_at_) said_ = false;
  // Before any success the start of the run stands in, so a 60 s window cannot warn in the first
  // 60 s.
  const auto last_ok = endings.last_ok.value_or(started_);
  if (!said_ && endings.last_failure && now - *endings.last_failure <= window && now - last_ok >= window) {
    std::string text = endings.last_failure_text;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    char span[32];
    std::snprintf(span, sizeof span, "%.0f s", window_);
    if (!report.notice_if_free(std::string("every attempt of the last ") + span + " failed; the last: " + text)) return;
    said_ = true;
    said_at_ = now;
  }
}

std::function<void(bool, const std::string&)> token_wait_notices(reporter& report,
                                                                 std::optional<std::chrono::milliseconds> wait) {
  // The reporter is held by reference and must outlive the returned function.
  return [&report, wait](bool waiting, const std::string& problem) {
    if (!waiting) {
      report.notice("the token endpoint gave a token again; the photos go on");
      return;
    }
    // Rounded up: 1500 ms is told as 2 s.
    const std::string how_long =
        wait ? "at most " + std::to_string((wait->count() + 999) / 1000) + " s" : "for as long as the run lasts";
    report.notice("photos wait for a token, " + how_long + ", while the token endpoint fails: " + problem);
  };
}

}  // namespace orv::batch
