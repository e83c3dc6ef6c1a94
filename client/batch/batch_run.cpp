#include "batch_run.h"

#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

#include "support/long_path.h"

namespace {

// Photos handed to the client beyond those it can send at once, so that a
// freed job never waits for this thread to hand over the next one.
constexpr std::size_t look_ahead_per_job = 2;

// With a store, photos are decided up to this many at a time, as many as
// the source has at hand: a decision is a transaction or a round trip, and
// a skip pass over millions of photos recorded done would otherwise take
// one for each. The first batch is as large as the look-ahead, and each
// next one twice the one before, so that the first request waits for a
// few lookups only.
constexpr std::size_t decide_batch = 512;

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
// the file as it was when decided.
struct decided_photo {
  photo_entry entry;
  std::optional<file_facts> file;
};

std::optional<file_facts> facts_of(const std::string& path) {
  struct stat status {};
  if (orv::detail::stat_long_path(path, status, 0) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return file_facts{static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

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
  return line;
}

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
  returns pending(jobs);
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
  int signals_seen = 0;
  std::size_t taken = 0;
  bool listed = false;  // the source has ended
  std::vector<photo_entry> undecided;  // taken from the source, not yet decided by the store
  std::deque<decided_photo> ready;     // decided `send`, not yet handed to the client
  std::vector<store_candidate> candidates;
  std::vector<store_decision> decisions;
  std::size_t store_skipped = 0;
  bool store_failed = false;
  {
    orv::plate_client client(options);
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
        const bool written = report.report(line);
        if (keeping.active()) keeping.ended(line, written);
        return;
      }
      pending.handed_over();
      client.submit_file(photo.entry.path, [&report, &pending, &keeping, path = photo.entry.path,
                                            file = photo.file](orv::plate_result result) {
        photo_result line = as_line(path, std::move(result));
        line.file = file;
        line.at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        const bool written = report.report(line);
        if (keeping.active()) keeping.ended(line, written);
        pending.came_back();
      });
    };
    // Takes what the source has at hand, up to a batch, and has the store
    // decide it. False when nothing was decided (the source has nothing
    // now, the store asks for later or has failed).
    std::size_t batch_limit = jobs * look_ahead_per_job;
    const auto take_and_decide = [&](bool& source_waiting) {
      while (!listed && undecided.size() < batch_limit) {
        photo_entry photo;
        const photo_source::state state = photos.next(photo);
        if (state == photo_source::state::ended) listed = true;
        if (state == photo_source::state::waiting) source_waiting = true;
        if (state != photo_source::state::photo) break;
        ++taken;
        undecided.push_back(std::move(photo));
      }
      if (undecided.empty()) return false;
      candidates.resize(undecided.size());
      for (std::size_t i = 0; i < undecided.size(); ++i) {
        candidates[i].path = undecided[i].path;
        // One that cannot be looked at is decided by its path: a photo
        // recorded ok and moved away since is not a failure.
        candidates[i].file = undecided[i].problem.empty() ? facts_of(undecided[i].path) : std::nullopt;
      }
      if (store->decide(candidates, decisions) != store_step::done) return false;
      batch_limit = std::min(decide_batch, batch_limit * 2);
      for (std::size_t i = 0; i < undecided.size(); ++i) {
        if (decisions[i].verdict == store_verdict::send) {
          ready.push_back({std::move(undecided[i]), std::move(candidates[i].file)});
        } else {
          ++store_skipped;
        }
      }
      undecided.clear();
      return true;
    };
    const std::size_t look_ahead = jobs * look_ahead_per_job;
    bool cancelled = false;
    for (;;) {
      if (const int arrived = signals.take_arrived(); arrived > 0) {
        if (signals_seen == 0) client.wind_down();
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
      const bool stopping = signals_seen > 0 || output_failed || store_failed;
      bool source_waiting = false;
      bool store_later = false;
      while (!stopping && pending.out() < look_ahead) {
        if (!ready.empty()) {
          hand_over(std::move(ready.front()));
          ready.pop_front();
          continue;
        }
        if (store != nullptr) {
          if (listed && undecided.empty()) break;
          if (!take_and_decide(source_waiting)) {
            store_later = !undecided.empty();
            break;
          }
          continue;
        }
        if (listed) break;
        photo_entry photo;
        const photo_source::state state = photos.next(photo);
        if (state == photo_source::state::ended) listed = true;
        if (state == photo_source::state::waiting) source_waiting = true;
        if (state != photo_source::state::photo) break;
        ++taken;
        std::optional<file_facts> file = keeping.active() ? facts_of(photo.path) : std::nullopt;
        hand_over({std::move(photo), std::move(file)});
      }
      if (keeping.active()) keeping.move_durable(notice);
      const bool all_handed = listed && ready.empty() && undecided.empty();
      if (pending.out() == 0 && (stopping || all_handed)) break;
      // Not the reporter's lock here: a line stuck in an output nobody reads
      // holds it, and this thread must go on to see the second signal.
      const std::optional<std::size_t> left = photos.known_left();
      report.draw_progress(left ? std::optional<std::size_t>(taken + *left) : std::nullopt, elapsed(), false);
      pollfd wake[4] = {{signals.fd(), POLLIN, 0}, {pending.fd(), POLLIN, 0}};
      nfds_t watched = 2;
      if (store != nullptr) wake[watched++] = {store->wake_fd(), POLLIN, 0};
      if (source_waiting) wake[watched++] = {photos.wait_fd(), POLLIN, 0};
      const int timeout_ms = output.show_progress || store_later ? 100 : 1000;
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
  if (!listed) report.add_not_started(photos.found_not_yielded());
  report.add_not_started(ready.size() + undecided.size());
  report.draw_progress(taken, elapsed(), true);
  outcome.counts = report.counts();
  outcome.output_problem = report.output_problem();
  outcome.elapsed_seconds = elapsed();
  outcome.interrupted = signals_seen > (follow ? 1 : 0);
  return outcome;
}
