#include "run/decider.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "results/rfc3339_time.h"
#include "source/content_digest.h"
#include "source/file_facts_of.h"
#include "support/bounded_io.h"
#include "support/unique_fd.h"

namespace orv::batch {

namespace {

// With a store, photos are decided up to this many at a time, as many as
// the source has at hand: a decision is a transaction or a round trip, and
// a skip pass over millions of photos recorded done would otherwise take
// one for each.
constexpr std::size_t decide_batch = 512;
// While decisions come back `send`, a batch is a few rounds of the jobs'
// work: on a shared database a decision claims the photos, and a worker
// that claimed hundreds ahead of its jobs would keep them from idle
// workers, and from the others for a lease after it died; one that claimed
// only what its jobs take next would wait for a round trip every few
// photos. A batch that sends nothing (a stretch recorded done, or held by
// others) doubles the next, up to decide_batch.
constexpr std::size_t claim_ahead_per_job = 8;
constexpr std::size_t smallest_decide_batch = 64;
// How soon photos held by other workers are first asked about again once
// this run has nothing else to do, and how long it waits at most between
// rounds. Beyond this many held, they are asked about meanwhile too, to
// keep memory bounded: most have ended by then.
constexpr orv::detail::backoff ask_again_backoff{std::chrono::milliseconds(100), std::chrono::seconds(2), 0.0};
constexpr std::size_t most_held = 16384;
// Photos of the other workers' shares set aside until this run has done
// its own, at most: beyond, they are asked about as they come.
constexpr std::size_t most_deferred = 262144;
// How long this run waits, once it has done its own share, before it asks
// about the others': those are likely busy with their last photos, and
// each photo still held when asked costs a row and a round more.
constexpr auto others_share_wait = std::chrono::seconds(1);

// The bytes of the photo, read once, and the file as it was when they were
// read; nothing when it cannot be read whole.
std::optional<std::string> content_of(const photo_entry& photo, std::optional<file_facts>& facts) {
  std::string problem;
  const orv::detail::unique_fd fd(open_photo(photo.location, photo.path, problem));
  struct stat status {};
  if (fd.get() == -1 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  facts = facts_of(status);
  std::string bytes;
  // One byte more than the file held: one that grew meanwhile is no
  // longer what `facts` says.
  if (!orv::detail::read_at_most(fd.get(), bytes, static_cast<std::size_t>(facts->size) + 1)) return std::nullopt;
  if (bytes.size() != facts->size) facts.reset();
  return bytes;
}

}  // namespace

decider::decider(photo_source& photos, result_store* store, reporter& report, result_keeping& keeping,
                 std::size_t jobs)
    : photos_(photos),
      store_(store),
      report_(report),
      keeping_(keeping),
      sending_batch_(std::min(decide_batch, std::max(smallest_decide_batch, jobs * claim_ahead_per_job))),
      // The first batch is the look-ahead, so that the first request waits
      // for a few lookups only.
      batch_(std::min(sending_batch_, jobs * look_ahead_per_job)),
      held_(ask_again_backoff) {}

std::optional<decided_photo> decider::next() {
  for (;;) {
    if (!ready_.empty()) {
      const claim_standing standing = store_ != nullptr ? store_->standing(ready_.front().entry.path) : claim_standing::held;
      if (standing == claim_standing::held) {
        decided_photo photo = std::move(ready_.front());
        ready_.pop_front();
        return photo;
      }
      if (standing == claim_standing::lost) {
        // Another worker's now: asked about again, as one it held.
        held_.add(std::move(ready_.front().entry), "");
        ready_.pop_front();
        continue;
      }
      // Until the store confirms the claims again, nothing more is
      // claimed either.
      store_later_ = true;
      return std::nullopt;
    }
    if (store_ != nullptr) {
      const auto now = std::chrono::steady_clock::now();
      if (held_.size() > most_held && held_.due(now)) {
        if (ask_again()) continue;
        store_later_ = true;
        return std::nullopt;
      }
      if (!(listed_ && undecided_.empty()) && take_and_decide()) continue;
      store_later_ = !undecided_.empty();
      // Nothing else to do: the other shares' photos, asked about as those
      // other workers held, a moment after this run's own share is done.
      if (!store_later_ && (listed_ || source_waiting_) && !deferred_.empty()) {
        own_share_done_ = std::min(own_share_done_, now);
        if (now - own_share_done_ >= others_share_wait) {
          for (photo_entry& photo : deferred_) held_.add(std::move(photo), "");
          deferred_.clear();
          own_share_done_ = std::chrono::steady_clock::time_point::max();
        } else {
          store_later_ = true;
        }
      }
      // Nothing else to do: the photos other workers held, once due.
      if (!store_later_ && (listed_ || source_waiting_) && held_.due(now)) {
        if (ask_again()) continue;
        store_later_ = true;
      }
      return std::nullopt;
    }
    if (listed_) return std::nullopt;
    photo_entry photo;
    if (!take_from_source(photo)) return std::nullopt;
    return decided_photo{std::move(photo), std::nullopt, std::nullopt};
  }
}

std::optional<std::chrono::milliseconds> decider::until_held_due(std::chrono::steady_clock::time_point now) const {
  if (held_.empty()) return std::nullopt;
  return held_.until_due(now);
}

// Asks again about photos other workers held; false when the store could
// not answer now.
bool decider::ask_again() {
  std::vector<photo_entry> asked = held_.take(decide_batch, std::chrono::steady_clock::now());
  candidates_of(asked);
  if (store_->decide(candidates_, decisions_) != store_step::done) {
    for (photo_entry& photo : asked) held_.add(std::move(photo), "");
    return false;
  }
  take_decisions(asked, true);
  return true;
}

// Takes what the source has at hand, up to a batch, and has the store
// decide it. False when nothing was decided (the source has nothing now,
// the store asks for later or has failed).
bool decider::take_and_decide() {
  while (!listed_ && undecided_.size() < batch_) {
    photo_entry photo;
    if (!take_from_source(photo)) break;
    if (deferred_.size() < most_deferred && !store_->in_own_share(photo.path)) {
      deferred_.push_back(std::move(photo));
      continue;
    }
    undecided_.push_back(std::move(photo));
  }
  if (undecided_.empty()) return false;
  candidates_of(undecided_);
  if (store_->decide(candidates_, decisions_) != store_step::done) return false;
  take_decisions(undecided_, false);
  undecided_.clear();
  return true;
}

// The source's next photo, if it has one now; notes an ended or a waiting
// source on the way.
bool decider::take_from_source(photo_entry& photo) {
  const photo_source::state state = photos_.next(photo);
  if (state == photo_source::state::ended) listed_ = true;
  if (state == photo_source::state::waiting) source_waiting_ = true;
  if (state != photo_source::state::photo) return false;
  ++taken_;
  return true;
}

void decider::candidates_of(const std::vector<photo_entry>& asked) {
  candidates_.resize(asked.size());
  contents_.assign(asked.size(), std::nullopt);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    candidates_[i].path = asked[i].path;
    // One that cannot be looked at is decided by its path: a photo
    // recorded ok and moved away since is not a failure.
    candidates_[i].file = asked[i].problem.empty() ? facts_at(asked[i]) : std::nullopt;
    candidates_[i].content_sha256.clear();
    if (keeping_.same_content_once() && candidates_[i].file) {
      // The digest of the very bytes that are sent, read once: a file
      // rewritten between the two is not recorded under bytes it was not
      // sent with.
      contents_[i] = content_of(asked[i], candidates_[i].file);
      if (contents_[i]) candidates_[i].content_sha256 = sha256_of(*contents_[i]);
    }
  }
}

// Decisions for photos a store was asked about: skipped as done, sent, or
// held by another worker and asked about again later.
void decider::take_decisions(std::vector<photo_entry>& asked, bool asked_again) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    switch (decisions_[i].verdict) {
      case store_verdict::send:
        ready_.push_back({std::move(asked[i]), std::move(candidates_[i].file), std::move(contents_[i])});
        ++sent;
        break;
      case store_verdict::claimed:
        held_.add(std::move(asked[i]), decisions_[i].holder);
        break;
      case store_verdict::same_content: {
        // The first copy's result, repeated without a request.
        photos_.ended(asked[i], decisions_[i].earlier->status, decisions_[i].earlier->http_status);
        photo_result line = std::move(*decisions_[i].earlier);
        line.same_content_as = std::move(line.path);
        line.path = std::move(asked[i].path);
        line.file = std::move(candidates_[i].file);
        line.at_unix_ms = now_unix_ms();
        const bool written = report_.report(line);
        keeping_.ended(line, written);
        break;
      }
      default:
        // Done as far as the source is concerned: the same version under
        // another name is not sent either.
        photos_.ended(asked[i], photo_status::ok, 200);
        if (asked_again) {
          held_.left_to_other();
        } else {
          ++store_skipped_;
        }
        break;
    }
  }
  batch_ = sent != 0 ? sending_batch_ : std::min(decide_batch, batch_ * 2);
}

void decider::release_unsent() {
  if (store_ == nullptr) return;
  std::vector<std::string> unsent;
  for (const decided_photo& photo : ready_) {
    if (photo.entry.problem.empty()) unsent.push_back(photo.entry.path);
  }
  if (!unsent.empty()) store_->release(unsent);
}

void decider::count_the_rest() {
  report_.set_skipped(photos_.skipped() + store_skipped_);
  report_.set_left_to_others(held_.left() + held_.size(), held_.hosts());
  if (!listed_) report_.add_not_started(photos_.found_not_yielded());
  report_.add_not_started(ready_.size() + undecided_.size() + deferred_.size());
}

}  // namespace orv::batch
