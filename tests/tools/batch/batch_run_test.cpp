#include "run/batch_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace orv::batch {

namespace {

// What a fake client was asked, kept by the test: the client itself ends
// with the run.
struct client_log {
  std::vector<std::string> sent;  // every name handed over, in order
  bool wound_down = false;
  bool cancelled = false;
};

// A client that sends nothing: it keeps what it is given until the test
// answers it, as the service would, oldest first. It starts photos as
// orv::plate_client does, `jobs` at a time and none once wound down;
// cancelled or ended, a photo it started ends interrupted after an attempt,
// one it never started with none.
class fake_client final : public photo_client {
 public:
  fake_client(client_log& log, std::size_t jobs) : log_(log), jobs_(jobs) {}
  ~fake_client() override { end_all(); }

  std::string problem() const override { return {}; }
  void submit_file(const std::string& path, callback done) override { take(path, std::move(done)); }
  void submit_file_at(int, const std::string& name, bool, callback done) override { take(name, std::move(done)); }
  void submit_bytes(std::string&&, callback done) override { take("(bytes)", std::move(done)); }
  void wind_down() override {
    log_.wound_down = true;
    wound_down_ = true;
  }
  void cancel() override {
    log_.cancelled = true;
    end_all();
  }

  // Photos it has started and not ended.
  std::size_t running() const {
    std::size_t started = 0;
    for (const photo& each : running_) started += each.started ? 1 : 0;
    return started;
  }

  // Ends the oldest photo it holds with `status`.
  void answer(photo_status status = photo_status::ok) {
    ASSERT_FALSE(running_.empty());
    ASSERT_TRUE(running_.front().started);
    callback done = std::move(running_.front().done);
    running_.erase(running_.begin());
    start_what_fits();
    orv::plate_result result;
    result.status = status;
    result.http_status = status == photo_status::ok ? 200 : 503;
    result.attempts = 1;
    result.has_answer = true;
    result.answer = R"({"plates":["TE5T01"]})";
    if (status != photo_status::ok) result.error = "made-up refusal";
    done(std::move(result));
  }

 private:
  struct photo {
    callback done;
    bool started = false;
  };

  void take(const std::string& name, callback done) {
    log_.sent.push_back(name.substr(name.rfind('/') + 1));
    running_.push_back({std::move(done)});
    start_what_fits();
  }
  void start_what_fits() {
    std::size_t started = 0;
    for (photo& each : running_) {
      if (!each.started && started < jobs_ && !wound_down_) each.started = true;
      if (each.started) ++started;
    }
  }
  void end_all() {
    std::vector<photo> ending;
    ending.swap(running_);
    for (photo& each : ending) {
      orv::plate_result result;
      result.status = photo_status::interrupted;
      result.attempts = each.started ? 1 : 0;
      result.error = "interrupted";
      each.done(std::move(result));
    }
  }

  client_log& log_;
  const std::size_t jobs_;
  bool wound_down_ = false;
  std::vector<photo> running_;
};

// A store that decides as the test tells it, path by path (send when not
// told), and keeps every row at once. Each entry of `verdicts` is used for
// one decision of its path, the last one for every later decision.
class fake_store final : public result_store {
 public:
  fake_store() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~fake_store() override { ::close(wake_); }

  store_step decide(const std::vector<store_candidate>& candidates, std::vector<store_decision>& decisions) override {
    decisions.clear();
    if (!problem_text.empty()) return store_step::failed;
    for (const store_candidate& candidate : candidates) {
      asked.push_back(name_of(candidate.path));
      std::vector<store_decision>& told = verdicts[name_of(candidate.path)];
      store_decision decision;
      if (!told.empty()) {
        decision = told.front();
        if (told.size() > 1) told.erase(told.begin());
      }
      decisions.push_back(decision);
    }
    return store_step::done;
  }
  std::uint64_t record(const photo_result& result) override {
    rows.push_back({name_of(result.path), result.status});
    return rows.size();
  }
  std::uint64_t committed() const override { return rows.size(); }
  int wake_fd() const override { return wake_; }
  store_step release(const std::vector<std::string>& paths) override {
    for (const std::string& path : paths) released.push_back(name_of(path));
    return store_step::done;
  }
  bool finish() override {
    finished = true;
    return problem_text.empty();
  }
  std::string problem() const override { return problem_text; }
  bool holds_claims() const override { return claims; }
  claim_standing standing(const std::string& path) const override {
    const auto found = standings.find(name_of(path));
    return found == standings.end() ? claim_standing::held : found->second;
  }

  static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  std::map<std::string, std::vector<store_decision>> verdicts;
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, photo_status>> rows;
  std::vector<std::string> released;
  std::string problem_text;
  bool finished = false;
  bool claims = false;  // the store is shared: its `send` is a claim, each with its standing
  std::map<std::string, claim_standing> standings;

 private:
  int wake_;
};

store_decision verdict(store_verdict kind, std::string holder = {}) {
  store_decision decision;
  decision.verdict = kind;
  decision.holder = std::move(holder);
  return decision;
}

// A run over real files in a fresh directory, its lines and notices in
// files of memory, with the fake client and, when asked, the fake store.
class BatchRun : public testing::Test {
 protected:
  void SetUp() override {
    lines_fd_ = ::memfd_create("lines", MFD_CLOEXEC);
    notices_fd_ = ::memfd_create("notices", MFD_CLOEXEC);
    ASSERT_NE(lines_fd_, -1);
    ASSERT_NE(notices_fd_, -1);
  }
  void TearDown() override {
    ::close(lines_fd_);
    ::close(notices_fd_);
  }

  std::vector<std::string> photos(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back(dir_.path() + "/" + name);
      std::ofstream(paths.back()) << "photo " << name;
    }
    return paths;
  }

  // Starts a run of `names`, one job at a time unless told.
  void start(const std::vector<std::string>& names, bool with_store, int jobs = 1, bool follow = false) {
    sources_.arguments = photos(names);
    source_.emplace(sources_);
    result_keeping::settings keeping;
    keeping.store = with_store ? &store_ : nullptr;
    keeping_.emplace(std::move(keeping));
    orv::client_options options;
    options.jobs = jobs;
    reporter::settings output;
    output.output_fd = output_fd_ == -1 ? lines_fd_ : output_fd_;
    output.progress_fd = notices_fd_;
    run_.emplace(options, output, *source_, follow, signals_, give_up_, *keeping_,
                 [this](const orv::client_options& told) {
                   auto made = std::make_unique<fake_client>(log_, static_cast<std::size_t>(told.jobs));
                   client_ = made.get();
                   return made;
                 });
    ASSERT_EQ(run_->setup_problem(), "");
  }

  // Turns, answering each photo ok as it is handed over, until the run is
  // over; then finishes it.
  batch_outcome run_answering_all() {
    while (run_->turn()) {
      while (client_->running() != 0) client_->answer();
      run_->wait();
    }
    return run_->finish();
  }

  std::vector<std::string> lines() const {
    std::string text(static_cast<std::size_t>(::lseek(lines_fd_, 0, SEEK_END)), '\0');
    static_cast<void>(::pread(lines_fd_, text.data(), text.size(), 0));
    std::vector<std::string> found;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      found.push_back(text.substr(start, end - start));
    }
    return found;
  }


  orv_test::temp_dir dir_;
  int lines_fd_ = -1;
  int notices_fd_ = -1;
  int output_fd_ = -1;  // another output for the lines, when set
  photo_sources sources_;
  std::optional<photo_source> source_;
  fake_store store_;
  std::optional<result_keeping> keeping_;
  signal_watch signals_;
  const orv::detail::event_fd give_up_;
  client_log log_;
  std::optional<batch_run> run_;
  fake_client* client_ = nullptr;  // while the run's client lives: until finish()
};

TEST_F(BatchRun, OneTurnHandsOverTheLookAheadAndTheNextOnlyOnceOneIsBack) {
  start({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, false, 1);
  ASSERT_TRUE(run_->turn());
  // One job: the one it sends and the one after, no more.
  EXPECT_EQ(log_.sent, (std::vector<std::string>{"a.jpg", "b.jpg"}));
  ASSERT_TRUE(run_->turn());
  EXPECT_EQ(log_.sent.size(), 2U);
  client_->answer();
  ASSERT_TRUE(run_->turn());
  EXPECT_EQ(log_.sent, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(lines().size(), 1U);
  const batch_outcome outcome = run_answering_all();
  EXPECT_EQ(outcome.counts.by_status[static_cast<std::size_t>(photo_status::ok)], 4U);
  EXPECT_EQ(lines().size(), 4U);
  EXPECT_FALSE(outcome.interrupted);
}

TEST_F(BatchRun, TheStoresVerdictsDecideWhatIsSentAndWhatIsCounted) {
  photo_result earlier;
  earlier.path = dir_.path() + "/first-copy.jpg";
  earlier.status = photo_status::ok;
  earlier.http_status = 200;
  earlier.has_answer = true;
  earlier.answer = R"({"plates":["C0PY01"]})";
  store_decision same = verdict(store_verdict::same_content);
  same.earlier = earlier;
  store_.verdicts["done.jpg"] = {verdict(store_verdict::done)};
  store_.verdicts["copy.jpg"] = {same};
  // Held by another worker, then its lease ran out: this run's to send.
  store_.verdicts["lapsed.jpg"] = {verdict(store_verdict::claimed, "site-b"), verdict(store_verdict::send)};
  // Held by another worker, which then recorded it done.
  store_.verdicts["theirs.jpg"] = {verdict(store_verdict::claimed, "site-c"), verdict(store_verdict::done)};
  start({"send.jpg", "done.jpg", "copy.jpg", "lapsed.jpg", "theirs.jpg"}, true, 2);
  const batch_outcome outcome = run_answering_all();

  EXPECT_EQ(log_.sent, (std::vector<std::string>{"send.jpg", "lapsed.jpg"}));
  EXPECT_EQ(outcome.counts.by_status[static_cast<std::size_t>(photo_status::ok)], 3U);  // copy.jpg repeats its result
  EXPECT_EQ(outcome.counts.skipped, 1U);
  EXPECT_EQ(outcome.counts.left_to_others, 1U);
  EXPECT_EQ(outcome.counts.other_hosts, (std::set<std::string>{"site-b", "site-c"}));
  EXPECT_EQ(outcome.counts.total(), 5U);
  const std::multiset<std::string> rows = [&] {
    std::multiset<std::string> names;
    for (const auto& row : store_.rows) names.insert(row.first);
    return names;
  }();
  EXPECT_EQ(rows, (std::multiset<std::string>{"send.jpg", "copy.jpg", "lapsed.jpg"}));
  std::size_t copy_lines = 0;
  for (const std::string& line : lines()) {
    if (line.find("copy.jpg") == std::string::npos) continue;
    ++copy_lines;
    EXPECT_NE(line.find(R"("same_content_as":")" + earlier.path + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("C0PY01"), std::string::npos) << line;
  }
  EXPECT_EQ(copy_lines, 1U);
  EXPECT_TRUE(store_.finished);
  EXPECT_TRUE(store_.released.empty());
  EXPECT_EQ(outcome.store_problem, "");
}

TEST_F(BatchRun, AStoreThatFailsStartsNothingNewAndLetsTheRunningPhotoEndWithItsLine) {
  start({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, true, 1);
  ASSERT_TRUE(run_->turn());
  ASSERT_EQ(log_.sent.size(), 2U);
  store_.problem_text = "cannot write to --db 'made-up.sqlite': disk I/O error";
  ASSERT_TRUE(run_->turn());
  EXPECT_TRUE(log_.wound_down);
  EXPECT_FALSE(log_.cancelled);
  client_->answer();
  // The one waiting in the client never starts; nothing more is handed over.
  EXPECT_TRUE(run_->turn());
  const batch_outcome outcome = run_->finish();
  EXPECT_EQ(log_.sent.size(), 2U);
  ASSERT_EQ(lines().size(), 1U);
  EXPECT_NE(lines()[0].find("a.jpg"), std::string::npos);
  EXPECT_EQ(outcome.store_problem, store_.problem_text);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.counts.not_started, 3U);
  EXPECT_TRUE(store_.finished);
}

TEST_F(BatchRun, AnOutputThatFailsCancelsWhatIsUnderWayAndSaysWhy) {
  output_fd_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(output_fd_, -1);
  start({"a.jpg", "b.jpg", "c.jpg", "d.jpg"}, false, 1);
  ASSERT_TRUE(run_->turn());
  ASSERT_EQ(log_.sent.size(), 2U);
  client_->answer();  // its line meets the full disk
  // Told on the client's thread, before it could start another.
  EXPECT_TRUE(log_.wound_down);
  EXPECT_FALSE(run_->turn());
  EXPECT_TRUE(log_.cancelled);
  const batch_outcome outcome = run_->finish();
  ::close(output_fd_);
  EXPECT_EQ(log_.sent.size(), 2U);
  EXPECT_NE(outcome.output_problem, "");
  EXPECT_FALSE(outcome.interrupted);
}

TEST_F(BatchRun, TheFirstSignalStartsNothingNewTheSecondAbortsWhatRuns) {
  struct signal_case {
    const char* name;
    std::vector<int> signals;
    bool follow;
    const char* running_ends;  // the status on the line of the photo in flight
    bool interrupted;
  };
  const std::vector<signal_case> cases = {
      {"one ends the run", {SIGTERM}, false, "\"status\":\"ok\"", true},
      {"one is a follow run's normal end", {SIGINT}, true, "\"status\":\"ok\"", false},
      {"two abort", {SIGINT, SIGHUP}, false, "\"status\":\"interrupted\"", true},
      {"two abort a follow run", {SIGHUP, SIGTERM}, true, "\"status\":\"interrupted\"", true},
  };
  for (const signal_case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = client_log{};
    ASSERT_EQ(::ftruncate(lines_fd_, 0), 0);
    const std::string directory = dir_.path() + "/" + std::to_string(&c - cases.data());
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    start({std::to_string(&c - cases.data()) + "/a.jpg", std::to_string(&c - cases.data()) + "/b.jpg",
           std::to_string(&c - cases.data()) + "/c.jpg"},
          false, 1, c.follow);
    ASSERT_TRUE(run_->turn());
    ASSERT_EQ(log_.sent.size(), 2U);
    for (const int number : c.signals) ASSERT_EQ(::raise(number), 0);
    const bool aborted = c.signals.size() > 1;
    ASSERT_EQ(run_->turn(), !aborted);
    EXPECT_TRUE(log_.wound_down);
    EXPECT_EQ(log_.cancelled, aborted);
    EXPECT_EQ(::poll(std::array<pollfd, 1>{{{give_up_.fd(), POLLIN, 0}}}.data(), 1, 0), aborted ? 1 : 0);
    if (!aborted) {
      client_->answer();  // the photo in flight finishes
      ASSERT_TRUE(run_->turn());  // the one waiting in the client is still out
      EXPECT_EQ(log_.sent.size(), 2U);
    }
    const batch_outcome outcome = run_->finish();
    run_.reset();
    give_up_.clear();
    EXPECT_EQ(log_.sent.size(), 2U);
    const std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), 1U);
    EXPECT_NE(written[0].find("a.jpg"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find(c.running_ends), std::string::npos) << written[0];
    EXPECT_EQ(outcome.interrupted, c.interrupted);
    EXPECT_EQ(outcome.counts.not_started, 2U);
  }
}

TEST_F(BatchRun, APhotoStartsOnlyWhileItsClaimHolds) {
  store_.claims = true;
  store_.standings["a.jpg"] = claim_standing::unsure;
  // Lost to another worker before it started: asked about again, found done.
  store_.standings["b.jpg"] = claim_standing::lost;
  store_.verdicts["b.jpg"] = {verdict(store_verdict::send), verdict(store_verdict::done)};
  start({"a.jpg", "b.jpg", "c.jpg"}, true, 2);
  ASSERT_TRUE(run_->turn());
  // The first in line is not confirmed: neither it nor any after it starts.
  EXPECT_TRUE(log_.sent.empty());
  ASSERT_TRUE(run_->turn());
  EXPECT_TRUE(log_.sent.empty());
  store_.standings["a.jpg"] = claim_standing::held;
  const batch_outcome outcome = run_answering_all();
  EXPECT_EQ(log_.sent, (std::vector<std::string>{"a.jpg", "c.jpg"}));
  EXPECT_EQ(outcome.counts.left_to_others, 1U);
  EXPECT_EQ(outcome.counts.by_status[static_cast<std::size_t>(photo_status::ok)], 2U);
}

}  // namespace

}  // namespace orv::batch
