#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "photo_list.h"
#include "progress.h"
#include "retry_policy.h"
#include "signal_watch.h"

struct batch_settings {
  std::string url;    // the endpoint, access token included
  std::string token;  // hidden in every message
  std::string ca_bundle;  // replaces the system's CA certificates; empty for those
  int jobs = 4;
  double rate = 0;    // starts per second; 0 for no limit
  retry_rules retry;
  double connect_timeout = 10;
  double timeout = 60;
  std::optional<std::uint64_t> max_encoded_bytes;
  bool show_progress = false;
  bool lines_on_progress_terminal = false;  // result lines go to the same screen
  int output_fd = 1;
  int progress_fd = 2;
};

struct batch_outcome {
  run_counts counts;
  double elapsed_seconds = 0;
  bool interrupted = false;
  std::string output_problem;  // set when standard output could not be written
  std::string setup_problem;   // set when the run could not start at all
};

// Sends every photo, at most `jobs` at a time on one thread, writing one
// result line per photo as it finishes. Of the signals `signals` hands over,
// also those that came before the call, the first starts nothing new and
// lets running photos finish, the second aborts them.
batch_outcome run_batch(const batch_settings& settings, const std::vector<photo_entry>& photos, std::size_t skipped,
                        signal_watch& signals);
