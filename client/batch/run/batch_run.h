#pragma once

#include <string>

#include "support/event_fd.h"
#include "orv/client.h"
#include "source/photo_source.h"
#include "results/progress.h"
#include "results/reporter.h"
#include "results/result_keeping.h"
#include "run/signal_watch.h"

namespace orv::batch {

struct batch_outcome {
  run_counts counts;
  double elapsed_seconds = 0;
  bool interrupted = false;
  std::string output_problem;  // set when standard output could not be written
  std::string setup_problem;   // set when the run could not start at all
  std::string store_problem;   // set when results could not all be kept in the store
};

// Sends every photo of `photos` through one client, at most options.jobs at
// a time, writing one result line per photo as it finishes. Photos are taken
// from the source as the client has room for them, so that a list or a walk
// is sent while it is still read. Of the signals `signals` hands over, also
// those that came before the call, the first starts nothing new and lets
// running photos finish, the second aborts them and tells `give_up_writes`,
// so that an output nobody reads cannot hold the run. With `follow` the
// first signal is the run's normal end: `interrupted` is set by a second.
// With a store in `keeping`, each photo is first decided by it (skipped as
// done, or sent), and every result line is recorded there too; a store that
// fails starts nothing new, as an output that fails does, but lets the
// photos under way end with their lines. The store is finished before
// the call returns.
batch_outcome run_batch(const orv::client_options& options, reporter::settings output, photo_source& photos,
                        bool follow, signal_watch& signals, const orv::detail::event_fd& give_up_writes,
                        result_keeping& keeping);

}  // namespace orv::batch
