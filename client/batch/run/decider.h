#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "results/reporter.h"
#include "results/result_keeping.h"
#include "run/hand_over.h"
#include "run/held_elsewhere.h"
#include "source/photo_source.h"
#include "store/result_store.h"

namespace orv::batch {

// Photos handed to the client beyond those it can send at once, so that a
// freed job never waits for this thread to hand over the next one.
constexpr std::size_t look_ahead_per_job = 2;

// The one place where a run decides what it sends: it takes photos from the
// source (which has left out what --skip-done records), has the store
// decide them a batch at a time (done, sent, held by another worker, the
// same content as one recorded), asks again about those held elsewhere, and
// lets a photo decided `send` start only while its claim holds. Without a
// store every photo of the source is sent.
class decider {
 public:
  decider(photo_source& photos, result_store* store, reporter& report, result_keeping& keeping, std::size_t jobs);

  // Forgets what the last turn found of the source and the store.
  void begin_turn() {
    source_waiting_ = false;
    store_later_ = false;
  }
  // The next photo to hand over, if one may start now. Nothing when the
  // source has nothing at hand, or the store must be asked again later
  // (store_later()).
  std::optional<decided_photo> next();

  // What this turn found: a source waiting for more (wait_fd()), a store
  // that could not decide or confirm claims now.
  bool source_waiting() const { return source_waiting_; }
  bool store_later() const { return store_later_; }

  bool listed() const { return listed_; }
  std::size_t taken() const { return taken_; }
  // Every photo of the source is listed and handed over or left to others.
  bool all_handed() const {
    return listed_ && ready_.empty() && undecided_.empty() && deferred_.empty() && held_.empty();
  }
  // How long until photos held elsewhere are to be asked about again;
  // nothing when none are held.
  std::optional<std::chrono::milliseconds> until_held_due(std::chrono::steady_clock::time_point now) const;

  // At the end of the run: gives the store back what was decided `send`
  // and never handed over.
  void release_unsent();
  // At the very end: counts what was skipped, left to others and not
  // started into the reporter.
  void count_the_rest();

 private:
  bool ask_again();
  bool take_and_decide();
  bool take_from_source(photo_entry& photo);
  void candidates_of(const std::vector<photo_entry>& asked);
  void take_decisions(std::vector<photo_entry>& asked, bool asked_again);

  photo_source& photos_;
  result_store* const store_;
  reporter& report_;
  result_keeping& keeping_;
  const std::size_t sending_batch_;
  std::size_t batch_;
  std::vector<photo_entry> undecided_;  // taken from the source, not yet decided by the store
  std::vector<photo_entry> deferred_;   // of other workers' shares, not yet asked about
  // When this run last found nothing of its own to do; max while it has.
  std::chrono::steady_clock::time_point own_share_done_ = std::chrono::steady_clock::time_point::max();
  std::deque<decided_photo> ready_;     // decided `send`, not yet handed to the client
  std::vector<store_candidate> candidates_;
  std::vector<store_decision> decisions_;
  std::vector<std::optional<std::string>> contents_;  // by candidate, with --same-content-once
  held_elsewhere held_;
  std::size_t store_skipped_ = 0;
  std::size_t taken_ = 0;
  bool listed_ = false;  // the source has ended
  bool source_waiting_ = false;
  bool store_later_ = false;
};

}  // namespace orv::batch
