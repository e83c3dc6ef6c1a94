#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "orv/client.h"
#include "results/progress.h"
#include "results/reporter.h"
#include "results/result_keeping.h"
#include "run/decider.h"
#include "run/hand_over.h"
#include "run/photo_client.h"
#include "run/signal_watch.h"
#include "run/status_lines.h"
#include "source/photo_source.h"
#include "store/result_store.h"
#include "support/event_fd.h"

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
// those that came before the run, the first starts nothing new and lets
// running photos finish, the second aborts them and tells `give_up_writes`,
// so that an output nobody reads cannot hold the run. With `follow` the
// first signal is the run's normal end: `interrupted` is set by a second.
// With a store in `keeping`, each photo is first decided by it (skipped as
// done, or sent), and every result line is recorded there too; a store that
// fails starts nothing new, as an output that fails does, but lets the
// photos under way end with their lines. The store is finished by finish().
//
// All of it runs on the thread that calls turn(), wait() and finish(),
// except what the client calls back on its own.
class batch_run {
 public:
  batch_run(const orv::client_options& options, reporter::settings output, photo_source& photos, bool follow,
            signal_watch& signals, const orv::detail::event_fd& give_up_writes, result_keeping& keeping,
            const photo_client_maker& make_client = make_plate_client);
  batch_run(const batch_run&) = delete;
  batch_run& operator=(const batch_run&) = delete;

  // Empty when the run could be set up; otherwise turn() and wait() must
  // not be called, and finish() says it.
  const std::string& setup_problem() const { return setup_problem_; }

  // One turn, in this order:
  //   1. take signals, and the output's and the store's failures;
  //   2. take the photos the client gave back, for the source;
  //   3. refill the client from the decider, up to the look-ahead;
  //   4. keep results: move the photos whose records are durable;
  //   then, unless the run is over (false),
  //   5. draw the progress and the status lines.
  bool turn();
  // 6. Waits for whatever can make the next turn differ: a signal, photos
  // back, the store, the source, the next status line, held photos due.
  void wait();
  // Ends the client (what it still has ends as the signals said), gives the
  // store back what was never sent and finishes it, and says how the run
  // went.
  batch_outcome finish();

  // Turns until the run is over, then finishes it.
  batch_outcome run();

 private:
  void take_signals();
  void take_returns();
  void refill();
  void keep_results();
  bool over() const;
  void draw();
  double elapsed() const;

  const std::chrono::steady_clock::time_point started_;
  const reporter::settings output_;
  photo_source& photos_;
  const bool follow_;
  signal_watch& signals_;
  const orv::detail::event_fd& give_up_writes_;
  result_keeping& keeping_;
  result_store* const store_;
  // Claims are handed over only as jobs can start them: a photo waiting in
  // the client would start after a freeze whatever became of its claim.
  const bool claims_;
  const std::size_t look_ahead_;
  returns pending_;
  reporter report_;
  const std::function<void(const std::string&)> notice_;
  came_back_photos came_back_;
  status_lines status_;
  decider decider_;
  hand_over hand_over_;
  std::string setup_problem_;
  std::unique_ptr<photo_client> client_;  // last: ended before what its callbacks use
  int signals_seen_ = 0;
  bool cancelled_ = false;
  bool output_failed_ = false;
  bool store_failed_ = false;
  bool stopping_ = false;
};

// A whole run with the real client: batch_run(...).run().
batch_outcome run_batch(const orv::client_options& options, reporter::settings output, photo_source& photos,
                        bool follow, signal_watch& signals, const orv::detail::event_fd& give_up_writes,
                        result_keeping& keeping);

}  // namespace orv::batch
