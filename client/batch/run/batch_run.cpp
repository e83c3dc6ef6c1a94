/*
 * Drives a batch from one thread: each turn takes in signals and failures, returns ended photos to
 * the source, refills the client and moves durable results, and then poll sleeps until something
 * may have changed. The stop flags set at the start of a turn decide whether the same turn still
 * hands out photos. When nothing is out and nothing more will be handed over, finish() ends the
 * client before it settles the store and reads the counts.
 */
#include "run/batch_run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orv::batch {

namespace {

// Returns a changed copy, so that the const member output_ can be initialized with the descriptor
// already in it.
reporter::settings giving_up_on(reporter::settings output, int give_up_fd) {
  output.give_up_fd = give_up_fd;
  return output;
}

std::size_t jobs_of(const orv::client_options& options) { return static_cast<std::size_t>(options.jobs); }

}  // namespace

// Members are initialized in the order the class declares them, and later ones use earlier ones:
// store_ gives claims_, which sizes look_ahead_ and pending_. A failed step leaves its text in
// setup_problem_ and returns early, so client_ is then null.
batch_run::batch_run(const orv::client_options& options, reporter::settings output, photo_source& photos,
                     bool follow, signal_watch& signals, const orv::detail::event_fd& give_up_writes,
                     result_keeping& keeping, const photo_client_maker& make_client)
    : started_(std::chrono::steady_clock::now()),
      output_(giving_up_on(std::move(output), give_up_writes.fd())),
      photos_(photos),
      follow_(follow),
      signals_(signals),
      give_up_writes_(give_up_writes),
      keeping_(keeping),
      store_(keeping.store()),
      claims_(store_ != nullptr && store_->holds_claims()),
      look_ahead_(claims_ ? jobs_of(options) : jobs_of(options) * look_ahead_per_job),
      // Refilled once no more are out than there are jobs: every job is
      // still busy while this thread wakes.
      pending_(claims_ ? jobs_of(options) - 1 : jobs_of(options)),
      report_(output_),
      notice_([this](const std::string& text) { report_.notice(text); }),
      status_(output_, started_),
      decider_(photos, store_, report_, keeping, jobs_of(options)),
      hand_over_(report_, keeping, pending_, came_back_) {
  if (signals.fd() == -1 || pending_.fd() == -1 || give_up_writes.fd() == -1) {
    setup_problem_ = "cannot set up the transfers (out of memory or descriptors)";
    return;
  }
  if (!photos.problem().empty()) {
    setup_problem_ = photos.problem();
    return;
  }
  photos.set_notice(notice_);
  // The options are copied because the caller's are const and the token wait callback has to be
  // added before the client is made.
  orv::client_options told = options;
  told.on_token_wait = token_wait_notices(report_, options.token_wait);
  client_ = make_client(told);
  if (!client_->problem().empty()) {
    setup_problem_ = client_->problem();
    client_.reset();
    return;
  }
  if (claims_) store_->end_waits_on(signals.fd());
}

bool batch_run::turn() {
  take_signals();
  take_returns();
  refill();
  keep_results();
  if (over()) return false;
  draw();
  return true;
}

void batch_run::take_signals() {
  if (const int arrived = signals_.take_arrived(); arrived > 0) {
    // Winding down happens at the first signal only. If two arrive between turns, both this and
    // the cancel below run in the same turn.
    if (signals_seen_ == 0) {
      client_->wind_down();
      if (store_ != nullptr) store_->hurry();
    }
    signals_seen_ += arrived;
    if (signals_seen_ >= 2 && !cancelled_) {
      give_up_writes_.tell();
      client_->cancel();
      cancelled_ = true;
    }
  }
  output_failed_ = report_.output_failed();
  // cancelled_ is shared with the signal path, so the client is cancelled once, whichever comes
  // first.
  if (output_failed_ && !cancelled_) {
    client_->cancel();
    cancelled_ = true;
  }
  if (store_ != nullptr && !store_failed_ && !store_->problem().empty()) {
    // The lines still go out: what is under way ends with them.
    store_failed_ = true;
    client_->wind_down();
  }
  stopping_ = signals_seen_ > 0 || output_failed_ || store_failed_;
}

void batch_run::take_returns() {
  for (came_back_photos::photo& photo : came_back_.take()) photos_.ended(photo.entry, photo.status, photo.http_status);
}

void batch_run::refill() {
  decider_.begin_turn();
  while (!stopping_ && pending_.out() < look_ahead_) {
    std::optional<decided_photo> photo = decider_.next();
    // Nothing here can also mean nothing for now; over() asks all_handed() whether more will come.
    if (!photo) break;
    hand_over_.give(std::move(*photo), *client_);
  }
}

void batch_run::keep_results() {
  if (keeping_.active()) keeping_.move_durable(notice_);
}

// Even a stopping run goes on until every photo that is out has come back.
bool batch_run::over() const { return pending_.out() == 0 && (stopping_ || decider_.all_handed()); }

void batch_run::draw() {
  // Not the reporter's lock here: a line stuck in an output nobody reads
  // holds it, and this thread must go on to see the second signal.
  const std::optional<std::size_t> left = photos_.known_left();
  // The total is the photos taken plus those the source knows are left; without that number no
  // total is given.
  report_.draw_progress(left ? std::optional<std::size_t>(decider_.taken() + *left) : std::nullopt, elapsed(), false);
  if (!stopping_) status_.look(report_, photos_, elapsed());
}

void batch_run::wait() {
  // Signals and returns have fixed slots, and the store takes slot 2 when there is one. The source
  // may land in slot 2 or 3, so slot 2 is read below only with a store.
  pollfd wake[4] = {{signals_.fd(), POLLIN, 0}, {pending_.fd(), POLLIN, 0}};
  nfds_t watched = 2;
  if (store_ != nullptr) wake[watched++] = {store_->wake_fd(), POLLIN, 0};
  if (decider_.source_waiting()) wake[watched++] = {photos_.wait_fd(), POLLIN, 0};
  int timeout_ms = output_.show_progress || decider_.store_later() ? 100 : 1000;
  if (status_.on()) {
    // The added millisecond makes up for the cut fraction, so poll does not wake just before a
    // line is due: 0.25 s waits 251 ms, if the limit allows.
    timeout_ms = std::clamp(static_cast<int>(status_.wait(elapsed()) * 1000.0) + 1, 1, timeout_ms);
  }
  if (const auto due = decider_.until_held_due(std::chrono::steady_clock::now())) {
    timeout_ms = std::min<int>(timeout_ms, static_cast<int>(due->count()));
  }
  if (::poll(wake, watched, timeout_ms) > 0) {
    if ((wake[1].revents & POLLIN) != 0) pending_.clear();
    if (store_ != nullptr && (wake[2].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // The read only takes the wakeup, as poll would otherwise return at once again. The count is
      // not needed, since turn() looks at everything anyway.
      [[maybe_unused]] const ssize_t n = ::read(store_->wake_fd(), &count, sizeof count);
    }
  }
}

batch_outcome batch_run::finish() {
  batch_outcome outcome;
  if (!setup_problem_.empty()) {
    outcome.setup_problem = setup_problem_;
    return outcome;
  }
  // The client goes first, so that its last callbacks have run before unsent photos are released
  // and the counts are read.
  client_.reset();
  if (store_ != nullptr) {
    decider_.release_unsent();
    keeping_.move_durable(notice_);
    if (!store_->finish()) outcome.store_problem = store_->problem();
  }
  // A further pass after the store has finished, for records that became durable since the one
  // before.
  if (keeping_.active()) keeping_.move_durable(notice_);
  // This sets the skipped and not started numbers in the reporter, so it has to come before
  // counts() is read.
  decider_.count_the_rest();
  report_.draw_progress(decider_.taken(), elapsed(), true);
  outcome.counts = report_.counts();
  outcome.output_problem = report_.output_problem();
  outcome.elapsed_seconds = elapsed();
  // With follow one signal is the normal end, so it takes two to count as interrupted; otherwise
  // one is enough.
  outcome.interrupted = signals_seen_ > (follow_ ? 1 : 0);
  return outcome;
}

// After a failed setup no turn is made, and finish() only reports the problem. The turn that
// returns false is not followed by a wait.
batch_outcome batch_run::run() {
  if (setup_problem_.empty()) {
    while (turn()) wait();
  }
  return finish();
}

double batch_run::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

batch_outcome run_batch(const orv::client_options& options, reporter::settings output, photo_source& photos,
                        bool follow, signal_watch& signals, const orv::detail::event_fd& give_up_writes,
                        result_keeping& keeping) {
  batch_run run(options, std::move(output), photos, follow, signals, give_up_writes, keeping);
  return run.run();
}

}  // namespace orv::batch
