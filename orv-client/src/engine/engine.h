#pragma once

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "engine/answer_error.h"
#include "engine/inbox.h"
#include "engine/job.h"
#include "engine/launcher.h"
#include "engine/ledger.h"
#include "engine/retry_budget.h"
#include "engine/scheduler.h"
#include "orv/client.h"
#include "token/token_source.h"

namespace orv::detail {

// What stands behind a plate_client: the worker thread and the rooms it
// drives. The worker runs one turn after another, each in this order, on
// one clock reading taken at its start and passed to everything that needs
// the time:
//   1. take the inbox: photos submitted since the last turn;
//   2. apply the controls: wind down, cancel, and stop once the client is
//      destroyed and nothing is left;
//   3. release the photos held for a connection once it is up;
//   4. look after the token: start a request when one is due;
//   5. start what the scheduler lets start, each with the token checked at
//      this turn's reading;
//   6. let libcurl perform;
//   7. collect finished transfers and act on each one's verdict;
//   8. wait for a transfer, a due time or the inbox's wake-up.
// A client that cannot send (its problem() is set, or libcurl's transfers
// failed) keeps a worker that only ends what it is given, with that problem,
// so that a result still never comes from inside a submission.
class engine {
 public:
  explicit engine(const client_options& given);
  virtual ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Any thread. False, and the photo left unsubmitted, when `wait` is not
  // set and max_pending photos are pending, and for a photo with a callback
  // once the client winds down or is being destroyed (inbox.h says why).
  bool submit(std::unique_ptr<job>& photo, bool wait);
  void wind_down();
  void cancel();
  const std::string& problem() const { return problem_; }
  bool on_worker() const { return std::this_thread::get_id() == worker_id_; }
  // Whether this is a child of the process that made the engine.
  bool in_other_process() const;

  // The owner lets the engine go. True when the caller must not destroy it:
  // called from one of its own callbacks, the worker ends every photo once
  // the callback returns and then destroys the engine itself; in a child
  // after fork() the engine, whose thread is not there, is left alone.
  bool let_go();

 private:
  moment read_clock() const;
  void run();
  void run_failed(const std::string& problem_text);
  void end_in_other_process(std::unique_ptr<job> photo);
  void take_inbox(const moment& now);
  bool apply_control(const moment& now);
  void look_after_token(const moment& now);
  void start_what_can_start(const moment& now);
  void collect_finished(const moment& now);
  void end_attempt(job& photo, CURLcode code, const moment& now);
  void end_token_request(CURLcode code, const moment& now);
  int wait_milliseconds(const moment& now) const;

  void wind_down_now(const moment& now);
  void cancel_now(std::uint64_t generation, const moment& now);
  void fail_everything(const std::string& problem_text, const moment& now);
  void fail_photos_waiting_for_token(const std::string& problem_text, const moment& now);
  bool photos_wait_to_start() const;
  bool start_permitted(const moment& now);
  void tell_token_wait();

  client_options options_;
  const answer_error_rules answer_errors_{options_.answer_error_members, options_.retry_answer_errors};
  std::string problem_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::uint64_t process_;  // the fork count of the process that made it

  inbox inbox_;
  // In this order: the token source takes its transfer out of the
  // launcher's multi handle before the handle goes, and the ledger's
  // photos (whose attempts have ended by then) before either.
  std::unique_ptr<launcher> transfers_;
  std::unique_ptr<token_source> tokens_;
  std::unique_ptr<ledger> photos_;
  scheduler schedule_;
  retry_budget budget_;
  std::mt19937_64 random_{std::random_device{}()};
  std::uint64_t cancels_seen_ = 0;
  bool wound_down_ = false;
  // While options_.start_permit refused: not asked again before this time.
  double permit_asked_again_at_ = 0;
  bool token_wait_told_ = false;  // on_token_wait was told that photos wait

  std::thread worker_;
  std::thread::id worker_id_;
  bool destroys_itself_ = false;  // the worker's alone
};

}  // namespace orv::detail
