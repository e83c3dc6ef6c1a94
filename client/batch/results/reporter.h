#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "results/photo_result.h"
#include "results/progress.h"

namespace orv::batch {

class plate_reading;

// Where the tool's results go: one line per photo on the output, the
// progress text on a terminal, the counts for the summary. It is called
// from the client's thread as photos finish and from the tool's own for
// progress, so every member takes one lock.
class reporter {
 public:
  struct settings {
    int output_fd = 1;
    int progress_fd = 2;
    bool show_progress = false;
    bool lines_on_progress_terminal = false;  // result lines go to the same screen
    int give_up_fd = -1;  // once readable, a write the output does not take is given up
    double status_every_seconds = 0;      // between status lines on standard error; 0 for none
    double failing_window_seconds = 300;  // every photo that ended in this long failed: said once
    // With --camera or --plate: completes each result with its camera and
    // reads before it is written, and so before it is kept.
    const plate_reading* reading = nullptr;
    bool csv = false;  // RFC 4180 rows, the header before the first, instead of JSON lines
  };

  // When photos last ended ok and not ok, and how the last failure read.
  struct endings {
    std::optional<std::chrono::steady_clock::time_point> last_ok;
    std::optional<std::chrono::steady_clock::time_point> last_failure;
    std::string last_failure_text;
  };

  explicit reporter(const settings& given) : settings_(given) {}

  // Completes the result (see settings::reading), counts it and writes its line. A photo that was never sent
  // (interrupted with 0 attempts), and every photo once the output has
  // failed, counts as not started and gets no line: a line would say what
  // became of it, and nothing did. Returns whether the line was written.
  bool report(photo_result& result);

  void add_not_started(std::size_t count);
  void set_skipped(std::size_t count);
  void set_left_to_others(std::size_t count, const std::set<std::string>& hosts);

  // Writes a line of its own on standard error (the progress text, if
  // drawn, is cleared first and drawn again later).
  void notice(const std::string& text);

  // Draws the progress text at most ten times a second; `last` clears it.
  // `to_send` is nullopt while the photos are still being listed.
  void draw_progress(std::optional<std::size_t> to_send, double elapsed_seconds, bool last);

  // Whether a line could not be written; never waits for a write under way.
  bool output_failed() const { return output_failed_.load(); }
  // Why, once the client is done.
  std::string output_problem() const;
  run_counts counts() const;

  // The counts and endings, and a notice, only when no line is being
  // written: the tool's thread must not wait on an output nobody reads.
  bool snapshot_if_free(run_counts& counts, endings& last) const;
  bool notice_if_free(const std::string& text);

 private:
  void clear_progress();
  void write_notice(const std::string& text);

  const settings settings_;
  mutable std::mutex mutex_;
  run_counts counts_;
  endings endings_;
  std::string output_problem_;
  std::atomic<bool> output_failed_{false};
  double last_progress_ = -1.0;
  bool progress_drawn_ = false;
  bool csv_header_written_ = false;
};

}  // namespace orv::batch
