#include "results/reporter.h"

#include "reads/plate_reading.h"
#include "results/csv_rows.h"
#include "results/output.h"
#include "results/result_line.h"

namespace orv::batch {

bool reporter::report(photo_result& result) {
  if (settings_.reading) settings_.reading->complete(result);
  const std::lock_guard<std::mutex> lock(mutex_);
  if ((result.status == photo_status::interrupted && result.attempts == 0) || !output_problem_.empty()) {
    ++counts_.not_started;
    return false;
  }
  counts_.add(result.status);
  if (result.status == photo_status::ok) {
    endings_.last_ok = std::chrono::steady_clock::now();
  } else if (result.status != photo_status::interrupted) {
    endings_.last_failure = std::chrono::steady_clock::now();
    endings_.last_failure_text = std::string(status_name(result.status)) +
                                 (result.http_status != 0 ? " " + std::to_string(result.http_status) : "") + ": " +
                                 result.error;
  }
  // On a shared screen the line would otherwise continue the progress text;
  // the next update draws it again below.
  if (settings_.lines_on_progress_terminal && progress_drawn_) clear_progress();
  std::string problem;
  std::string line;
  if (!settings_.csv) {
    line = result_line(result);
  } else {
    if (!csv_header_written_) line = csv_header();
    line += csv_rows(result);
  }
  const bool written = settings_.give_up_fd == -1 ? write_whole(settings_.output_fd, line, problem)
                                                  : write_whole_unless(settings_.output_fd, line, settings_.give_up_fd, problem);
  if (written) csv_header_written_ = true;
  if (!written) {
    output_problem_ = "cannot write to standard output: " + problem;
    output_failed_.store(true);
  }
  return written;
}

void reporter::add_not_started(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  counts_.not_started += count;
}

void reporter::set_skipped(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  counts_.skipped = count;
}

void reporter::set_left_to_others(std::size_t count, const std::set<std::string>& hosts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  counts_.left_to_others = count;
  counts_.other_hosts = hosts;
}

void reporter::notice(const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_notice(text);
}

bool reporter::notice_if_free(const std::string& text) {
  const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  write_notice(text);
  return true;
}

void reporter::write_notice(const std::string& text) {
  clear_progress();
  std::string ignored;
  // Notices name paths that whoever writes a folder chose: made one line,
  // as the result lines make an error, a name cannot forge a line of its
  // own in a journal or send escapes to a terminal.
  const std::string line = "orv-plate-batch: " + error_line(text) + "\n";
  if (settings_.give_up_fd == -1) {
    write_whole(settings_.progress_fd, line, ignored);
  } else {
    write_whole_unless(settings_.progress_fd, line, settings_.give_up_fd, ignored);
  }
}

void reporter::draw_progress(std::optional<std::size_t> to_send, double elapsed_seconds, bool last) {
  if (!settings_.show_progress) return;
  // A line being written into an output that takes nothing must not hold
  // the tool's thread as well: the progress waits for the next turn.
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (last) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  if (last) {
    clear_progress();
    return;
  }
  if (elapsed_seconds - last_progress_ < 0.1) return;
  last_progress_ = elapsed_seconds;
  std::string ignored;
  write_whole(settings_.progress_fd,
              "\r\x1b[Korv-plate-batch: " + progress_text(counts_, to_send, elapsed_seconds), ignored);
  progress_drawn_ = true;
}

void reporter::clear_progress() {
  std::string ignored;
  if (progress_drawn_) write_whole(settings_.progress_fd, "\r\x1b[K", ignored);
  progress_drawn_ = false;
  last_progress_ = -1.0;
}

std::string reporter::output_problem() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return output_problem_;
}

run_counts reporter::counts() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

bool reporter::snapshot_if_free(run_counts& counts, endings& last) const {
  const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  counts = counts_;
  last = endings_;
  return true;
}

}  // namespace orv::batch
