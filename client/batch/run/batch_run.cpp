#include "run/batch_run.h"

#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "source/content_digest.h"
#include "source/file_facts_of.h"
#include "run/held_elsewhere.h"
#include "results/rfc3339_time.h"
#include "support/bounded_io.h"
#include "support/long_path.h"
#include "support/unique_fd.h"

namespace orv::batch {

namespace {

// Photos handed to the client beyond those it can send at once, so that a
// freed job never waits for this thread to hand over the next one.
constexpr std::size_t look_ahead_per_job = 2;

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
constexpr auto first_ask_again = std::chrono::milliseconds(100);
constexpr auto longest_ask_again = std::chrono::seconds(2);
constexpr std::size_t most_held = 16384;

// Counts the photos handed to the client that have not come back, and wakes
// the tool's thread when they fall to `low_water`, to hand over more, and
// when the last is back. A wake-up for every photo cost the client's thread
// a write and a thread switch for each one.
class returns {
 public:
  explicit returns(std::size_t low_water) : low_water_(low_water) {}
  int fd() const { return woken_.fd(); }
  std::size_t out() const { return out_.load(); }
  void handed_over() { ++out_; }
  void came_back() {
    const std::size_t left = --out_;
    if (left == low_water_ || left == 0) woken_.tell();
  }
  void clear() const { woken_.clear(); }

 private:
  const std::size_t low_water_;
  orv::detail::event_fd woken_;
  std::atomic<std::size_t> out_{0};
};

// A photo decided `send` (or one that cannot be sent, for its line), with
// the file as it was when decided, and with --same-content-once the bytes
// whose digest the store was asked about, which are the bytes sent.
struct decided_photo {
  photo_entry entry;
  std::optional<file_facts> file;
  std::optional<std::string> content;
};

// The photo's file as the source found it (through no link in a searched
// tree), or nothing when there is no regular file there.
std::optional<file_facts> facts_at(const photo_entry& photo) {
  struct stat status {};
  if (look_at_photo(photo.location, photo.path, status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return facts_of(status);
}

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

// Photos that came back, handed from the client's thread to the tool's,
// which tells the photo source (it is not shared between threads).
class came_back_photos {
 public:
  struct photo {
    photo_entry entry;
    photo_status status;
    long http_status;
  };
  void add(photo_entry entry, photo_status status, long http_status) {
    const std::lock_guard<std::mutex> lock(mutex_);
    photos_.push_back({std::move(entry), status, http_status});
  }
  std::vector<photo> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<photo> taken;
    taken.swap(photos_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<photo> photos_;
};

photo_result as_line(const std::string& path, orv::plate_result&& result) {
  photo_result line;
  line.path = path;
  line.status = result.status;
  line.http_status = result.http_status;
  line.curl_code = result.curl_code;
  line.attempts = result.attempts;
  line.ms = static_cast<std::int64_t>(result.elapsed.count());
  line.error = std::move(result.error);
  line.has_answer = result.has_answer;
  line.answer = std::move(result.answer);
  line.at_unix_ms = now_unix_ms();
  return line;
}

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
  void look(reporter& report, const photo_source& photos, double elapsed) {
    run_counts counts;
    reporter::endings endings;
    if (!on() || !report.snapshot_if_free(counts, endings)) return;
    if (elapsed >= next_) {
      if (!report.notice_if_free(status_text(counts, before_, elapsed - last_at_, photos.waiting_to_retry()))) return;
      before_ = counts;
      last_at_ = elapsed;
      next_ = elapsed + every_;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto window = std::chrono::duration<double>(window_);
    if (said_ && endings.last_ok && *endings.last_ok > said_at_) said_ = false;
    const auto last_ok = endings.last_ok.value_or(started_);
    if (!said_ && endings.last_failure && now - *endings.last_failure <= window && now - last_ok >= window) {
      std::string text = endings.last_failure_text;
      for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      char span[32];
      std::snprintf(span, sizeof span, "%.0f s", window_);
      if (!report.notice_if_free(std::string("every attempt of the last ") + span + " failed; the last: " + text)) return;
      said_ = true;
      said_at_ = now;
    }
  }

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

}  // namespace

batch_outcome run_batch(const orv::client_options& options, reporter::settings output, photo_source& photos,
                        bool follow, signal_watch& signals, const orv::detail::event_fd& give_up_writes,
                        result_keeping& keeping) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  batch_outcome outcome;
  result_store* const store = keeping.store();
  // Refilled once no more are out than there are jobs: every job is still
  // busy while this thread wakes.
  const std::size_t jobs = static_cast<std::size_t>(options.jobs);
  // Claims are handed over only as jobs can start them: a photo waiting in
  // the client would start after a freeze whatever became of its claim.
  const bool claims = store != nullptr && store->holds_claims();
  const std::size_t look_ahead = claims ? jobs : jobs * look_ahead_per_job;
  returns pending(claims ? jobs - 1 : jobs);
  if (signals.fd() == -1 || pending.fd() == -1 || give_up_writes.fd() == -1) {
    outcome.setup_problem = "cannot set up the transfers (out of memory or descriptors)";
    return outcome;
  }
  if (!photos.problem().empty()) {
    outcome.setup_problem = photos.problem();
    return outcome;
  }
  output.give_up_fd = give_up_writes.fd();
  reporter report(output);
  const auto notice = [&report](const std::string& text) { report.notice(text); };
  photos.set_notice(notice);
  came_back_photos came_back;
  status_lines status(output, started);
  int signals_seen = 0;
  std::size_t taken = 0;
  bool listed = false;  // the source has ended
  // The library says nothing; the start and the end of an outage of the
  // token endpoint are told here, once each.
  orv::client_options told = options;
  told.on_token_wait = [&report, wait = options.token_wait](bool waiting, const std::string& problem) {
    if (!waiting) {
      report.notice("the token endpoint gave a token again; the photos go on");
      return;
    }
    const std::string how_long =
        wait ? "at most " + std::to_string((wait->count() + 999) / 1000) + " s" : "for as long as the run lasts";
    report.notice("photos wait for a token, " + how_long + ", while the token endpoint fails: " + problem);
  };
  std::vector<photo_entry> undecided;  // taken from the source, not yet decided by the store
  std::deque<decided_photo> ready;     // decided `send`, not yet handed to the client
  std::vector<store_candidate> candidates;
  std::vector<store_decision> decisions;
  std::vector<std::optional<std::string>> contents;  // by candidate, with --same-content-once
  std::size_t store_skipped = 0;
  bool store_failed = false;
  held_elsewhere held(first_ask_again, longest_ask_again);
  const std::size_t sending_batch = std::min(decide_batch, std::max(smallest_decide_batch, jobs * claim_ahead_per_job));
  // The first batch is the look-ahead, so that the first request waits for
  // a few lookups only.
  std::size_t batch = std::min(sending_batch, jobs * look_ahead_per_job);
  {
    orv::plate_client client(told);
    if (!client.problem().empty()) {
      outcome.setup_problem = client.problem();
      return outcome;
    }
    const auto hand_over = [&](decided_photo&& photo) {
      if (!photo.entry.problem.empty()) {
        photo_result line;
        line.path = std::move(photo.entry.path);
        line.status = photo_status::file_error;
        line.error = std::move(photo.entry.problem);
        line.at_unix_ms = now_unix_ms();
        const bool written = report.report(line);
        if (keeping.active()) keeping.ended(line, written);
        return;
      }
      // What a line records of the file: the file as it was when it was
      // decided and handed over, before the engine opened it. A file changed
      // since keeps those facts, which no longer describe it, so that no
      // later run takes the new content for the one sent.
      const std::optional<file_facts> file = photo.file ? std::move(photo.file) : facts_at(photo.entry);
      const photo_location where = photo.entry.location;
      pending.handed_over();
      auto done = [&report, &pending, &keeping, &client, &came_back, entry = photo.entry,
                   file](orv::plate_result result) mutable {
        const photo_status status = result.status;
        const long http_status = result.http_status;
        photo_result line = as_line(entry.path, std::move(result));
        line.file = file;
        line.location = entry.location;
        const bool written = report.report(line);
        if (keeping.active()) keeping.ended(line, written);
        came_back.add(std::move(entry), status, http_status);
        // Told here, on the client's thread, before it starts another:
        // a photo sent now would get no line (a full disk, a reader gone).
        if (report.output_failed()) client.wind_down();
        pending.came_back();
      };
      if (photo.content) {
        client.submit_bytes(std::move(*photo.content), std::move(done));
      } else if (where.directory) {
        // The callback holds the directory open until the result.
        client.submit_file_at(where.directory->get(), where.name, where.link_allowed, std::move(done));
      } else {
        client.submit_file(photo.entry.path, std::move(done));
      }
    };
    // Takes what the source has at hand, up to a batch, and has the store
    // decide it. False when nothing was decided (the source has nothing
    // now, the store asks for later or has failed).
    // Decisions for photos a store was asked about: skipped as done, sent,
    // or held by another worker and asked about again later.
    const auto take_decisions = [&](std::vector<photo_entry>& asked, bool asked_again) {
      std::size_t sent = 0;
      for (std::size_t i = 0; i < asked.size(); ++i) {
        switch (decisions[i].verdict) {
          case store_verdict::send:
            ready.push_back({std::move(asked[i]), std::move(candidates[i].file), std::move(contents[i])});
            ++sent;
            break;
          case store_verdict::claimed:
            held.add(std::move(asked[i]), decisions[i].holder);
            break;
          case store_verdict::same_content: {
            // The first copy's result, repeated without a request.
            photos.ended(asked[i], decisions[i].earlier->status, decisions[i].earlier->http_status);
            photo_result line = std::move(*decisions[i].earlier);
            line.same_content_as = std::move(line.path);
            line.path = std::move(asked[i].path);
            line.file = std::move(candidates[i].file);
            line.at_unix_ms = now_unix_ms();
            const bool written = report.report(line);
            keeping.ended(line, written);
            break;
          }
          default:
            // Done as far as the source is concerned: the same version
            // under another name is not sent either.
            photos.ended(asked[i], photo_status::ok, 200);
            if (asked_again) {
              held.left_to_other();
            } else {
              ++store_skipped;
            }
            break;
        }
      }
      batch = sent != 0 ? sending_batch : std::min(decide_batch, batch * 2);
    };
    const auto candidates_of = [&](const std::vector<photo_entry>& asked) {
      candidates.resize(asked.size());
      contents.assign(asked.size(), std::nullopt);
      for (std::size_t i = 0; i < asked.size(); ++i) {
        candidates[i].path = asked[i].path;
        // One that cannot be looked at is decided by its path: a photo
        // recorded ok and moved away since is not a failure.
        candidates[i].file = asked[i].problem.empty() ? facts_at(asked[i]) : std::nullopt;
        candidates[i].content_sha256.clear();
        if (keeping.same_content_once() && candidates[i].file) {
          // The digest of the very bytes that are sent, read once: a file
          // rewritten between the two is not recorded under bytes it was
          // not sent with.
          contents[i] = content_of(asked[i], candidates[i].file);
          if (contents[i]) candidates[i].content_sha256 = sha256_of(*contents[i]);
        }
      }
    };
    // Asks again about photos other workers held; false when the store
    // could not answer now.
    const auto ask_again = [&] {
      std::vector<photo_entry> asked = held.take(decide_batch, std::chrono::steady_clock::now());
      candidates_of(asked);
      if (store->decide(candidates, decisions) != store_step::done) {
        for (photo_entry& photo : asked) held.add(std::move(photo), "");
        return false;
      }
      take_decisions(asked, true);
      return true;
    };
    // The source's next photo, if it has one now; notes an ended or a
    // waiting source on the way.
    const auto take_from_source = [&](photo_entry& photo, bool& source_waiting) {
      const photo_source::state state = photos.next(photo);
      if (state == photo_source::state::ended) listed = true;
      if (state == photo_source::state::waiting) source_waiting = true;
      if (state != photo_source::state::photo) return false;
      ++taken;
      return true;
    };
    const auto take_and_decide = [&](bool& source_waiting) {
      while (!listed && undecided.size() < batch) {
        photo_entry photo;
        if (!take_from_source(photo, source_waiting)) break;
        undecided.push_back(std::move(photo));
      }
      if (undecided.empty()) return false;
      candidates_of(undecided);
      if (store->decide(candidates, decisions) != store_step::done) return false;
      take_decisions(undecided, false);
      undecided.clear();
      return true;
    };
    if (claims) store->end_waits_on(signals.fd());
    bool cancelled = false;
    for (;;) {
      if (const int arrived = signals.take_arrived(); arrived > 0) {
        if (signals_seen == 0) {
          client.wind_down();
          if (store != nullptr) store->hurry();
        }
        signals_seen += arrived;
        if (signals_seen >= 2 && !cancelled) {
          give_up_writes.tell();
          client.cancel();
          cancelled = true;
        }
      }
      const bool output_failed = report.output_failed();
      if (output_failed && !cancelled) {
        client.cancel();
        cancelled = true;
      }
      if (store != nullptr && !store_failed && !store->problem().empty()) {
        // The lines still go out: what is under way ends with them.
        store_failed = true;
        client.wind_down();
      }
      for (came_back_photos::photo& photo : came_back.take()) photos.ended(photo.entry, photo.status, photo.http_status);
      const bool stopping = signals_seen > 0 || output_failed || store_failed;
      bool source_waiting = false;
      bool store_later = false;
      while (!stopping && pending.out() < look_ahead) {
        if (!ready.empty()) {
          const claim_standing standing =
              store != nullptr ? store->standing(ready.front().entry.path) : claim_standing::held;
          if (standing == claim_standing::held) {
            hand_over(std::move(ready.front()));
            ready.pop_front();
            continue;
          }
          if (standing == claim_standing::lost) {
            // Another worker's now: asked about again, as one it held.
            held.add(std::move(ready.front().entry), "");
            ready.pop_front();
            continue;
          }
          // Until the store confirms the claims again, nothing more is
          // claimed either.
          store_later = true;
          break;
        }
        if (store != nullptr) {
          const auto now = std::chrono::steady_clock::now();
          if (held.size() > most_held && held.due(now)) {
            if (ask_again()) continue;
            store_later = true;
            break;
          }
          if (!(listed && undecided.empty()) && take_and_decide(source_waiting)) continue;
          store_later = !undecided.empty();
          // Nothing else to do: the photos other workers held, once due.
          if (!store_later && (listed || source_waiting) && held.due(now)) {
            if (ask_again()) continue;
            store_later = true;
          }
          break;
        }
        if (listed) break;
        photo_entry photo;
        if (!take_from_source(photo, source_waiting)) break;
        hand_over({std::move(photo), std::nullopt, std::nullopt});
      }
      if (keeping.active()) keeping.move_durable(notice);
      const bool all_handed = listed && ready.empty() && undecided.empty() && held.empty();
      if (pending.out() == 0 && (stopping || all_handed)) break;
      // Not the reporter's lock here: a line stuck in an output nobody reads
      // holds it, and this thread must go on to see the second signal.
      const std::optional<std::size_t> left = photos.known_left();
      report.draw_progress(left ? std::optional<std::size_t>(taken + *left) : std::nullopt, elapsed(), false);
      if (!stopping) status.look(report, photos, elapsed());
      pollfd wake[4] = {{signals.fd(), POLLIN, 0}, {pending.fd(), POLLIN, 0}};
      nfds_t watched = 2;
      if (store != nullptr) wake[watched++] = {store->wake_fd(), POLLIN, 0};
      if (source_waiting) wake[watched++] = {photos.wait_fd(), POLLIN, 0};
      int timeout_ms = output.show_progress || store_later ? 100 : 1000;
      if (status.on()) {
        timeout_ms = std::clamp(static_cast<int>(status.wait(elapsed()) * 1000.0) + 1, 1, timeout_ms);
      }
      if (!held.empty()) {
        timeout_ms = std::min<int>(timeout_ms, static_cast<int>(held.until_due(std::chrono::steady_clock::now()).count()));
      }
      if (::poll(wake, watched, timeout_ms) > 0) {
        if ((wake[1].revents & POLLIN) != 0) pending.clear();
        if (store != nullptr && (wake[2].revents & POLLIN) != 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] const ssize_t n = ::read(store->wake_fd(), &count, sizeof count);
        }
      }
    }
  }
  if (store != nullptr) {
    std::vector<std::string> unsent;
    for (const decided_photo& photo : ready) {
      if (photo.entry.problem.empty()) unsent.push_back(photo.entry.path);
    }
    if (!unsent.empty()) store->release(unsent);
    keeping.move_durable(notice);
    if (!store->finish()) outcome.store_problem = store->problem();
  }
  if (keeping.active()) keeping.move_durable(notice);
  report.set_skipped(photos.skipped() + store_skipped);
  report.set_left_to_others(held.left() + held.size(), held.hosts());
  if (!listed) report.add_not_started(photos.found_not_yielded());
  report.add_not_started(ready.size() + undecided.size());
  report.draw_progress(taken, elapsed(), true);
  outcome.counts = report.counts();
  outcome.output_problem = report.output_problem();
  outcome.elapsed_seconds = elapsed();
  outcome.interrupted = signals_seen > (follow ? 1 : 0);
  return outcome;
}

}  // namespace orv::batch
