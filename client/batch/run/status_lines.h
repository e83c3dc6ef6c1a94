#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "results/progress.h"
#include "results/reporter.h"
#include "source/photo_source.h"

namespace orv::batch {

// Status lines every `every` seconds, and once, when every photo that ended
// over the last `window` seconds failed, a line that says so: a run under
// systemd that sends nothing useful is seen in its journal.
class status_lines {
 public:
  status_lines(const reporter::settings& settings, std::chrono::steady_clock::time_point started)
      : every_(settings.status_every_seconds), window_(settings.failing_window_seconds), started_(started),
        next_(settings.status_every_seconds) {}

  bool on() const { return every_ > 0; }

  // Seconds from `elapsed` until the next line is due.
  double wait(double elapsed) const { return next_ - elapsed; }

  // Never waits for the reporter: while a line is being written the look
  // is left for a later turn.
  void look(reporter& report, const photo_source& photos, double elapsed);

 private:
  const double every_;
  const double window_;
  const std::chrono::steady_clock::time_point started_;
  double next_;
  double last_at_ = 0;
  run_counts before_;
  bool said_ = false;
  std::chrono::steady_clock::time_point said_at_;
};

// The library says nothing of an outage of the token endpoint; the client's
// on_token_wait that tells its start and its end through `report`, once
// each, saying how long photos wait (`wait`; nothing: for the whole run).
std::function<void(bool, const std::string&)> token_wait_notices(reporter& report,
                                                                 std::optional<std::chrono::milliseconds> wait);

}  // namespace orv::batch
