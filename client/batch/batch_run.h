#pragma once

#include <string>
#include <vector>

#include "event_fd.h"
#include "orv/client.h"
#include "photo_list.h"
#include "progress.h"
#include "reporter.h"
#include "signal_watch.h"

struct batch_outcome {
  run_counts counts;
  double elapsed_seconds = 0;
  bool interrupted = false;
  std::string output_problem;  // set when standard output could not be written
  std::string setup_problem;   // set when the run could not start at all
};

// Sends every photo through one client, at most options.jobs at a time,
// writing one result line per photo as it finishes. Of the signals `signals`
// hands over, also those that came before the call, the first starts nothing
// new and lets running photos finish, the second aborts them and tells
// `give_up_writes`, so that an output nobody reads cannot hold the run.
batch_outcome run_batch(const orv::client_options& options, reporter::settings output,
                        const std::vector<photo_entry>& photos, std::size_t skipped, signal_watch& signals,
                        const event_fd& give_up_writes);
