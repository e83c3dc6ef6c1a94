#include "engine/engine.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

#include "engine/verdict.h"

namespace orv::detail {
namespace {

// libcurl's global state is set up once for every client of the process and
// left to the process's end, since other code in the program may use it too.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::string transfers_failed(CURLMcode code) {
  return std::string("libcurl's transfers failed: ") + curl_multi_strerror(code);
}

// How many fork()s led to this process: each child counts one more than its
// parent did, so an engine that remembers the count of its maker tells a
// child by one lock-free read, without a system call on every submit.
std::atomic<std::uint64_t> forks_behind{0};

void count_fork_in_child() { forks_behind.fetch_add(1); }

std::uint64_t process_generation() {
  static const bool counted = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  static_cast<void>(counted);
  return forks_behind.load();
}

constexpr const char* other_process_text =
    "the client was made in another process: a client works only in the process that made it (make one after "
    "fork(), in the process that uses it)";

}  // namespace

engine::engine(const client_options& given)
    : options_(given),
      process_(process_generation()),
      inbox_(static_cast<std::size_t>(std::max(given.max_pending, 1))),
      schedule_(given.jobs, given.rate),
      budget_(given.retry_budget) {
  problem_ = options_.problem();
  if (problem_.empty() && !curl_ready()) problem_ = "cannot initialise libcurl";
  if (problem_.empty()) {
    const bool renews = options_.access_token.empty();
    transfers_ = std::make_unique<launcher>(options_, renews);
    if (!transfers_->ready() || !inbox_.ready()) {
      problem_ = "cannot set up the transfers (out of memory or descriptors)";
    } else {
      tokens_ = make_token_source(options_, transfers_->multi(), read_clock().steady);
      photos_ = std::make_unique<ledger>(*tokens_, inbox_, options_.conceal_token_in_answers);
    }
  }
  // Without a wake-up descriptor no worker could be told of a photo: then
  // photos wait in the inbox for the client's end.
  if (!inbox_.ready()) return;
  try {
    worker_ = std::thread([this] {
      if (problem_.empty()) {
        run();
      } else {
        run_failed(problem_);
      }
      if (destroys_itself_) delete this;
    });
    worker_id_ = worker_.get_id();
  } catch (const std::system_error& failure) {
    if (problem_.empty()) problem_ = std::string("cannot start the client's thread: ") + failure.what();
  }
}

engine::~engine() {
  if (worker_.joinable()) {
    inbox_.stop();
    worker_.join();
  } else {
    inbox_.stop();
  }
  // Photos that reached no worker: the client had none.
  for (auto& photo : inbox_.take()) {
    ledger::end_unreached(*photo, photo_status::interrupted, problem_.empty() ? "the client was destroyed" : problem_);
  }
}

bool engine::let_go() {
  if (in_other_process()) return true;
  if (!on_worker()) return false;
  destroys_itself_ = true;
  worker_.detach();
  inbox_.stop();
  return true;
}

bool engine::in_other_process() const { return forks_behind.load() != process_; }

void engine::wind_down() {
  if (!in_other_process()) inbox_.wind_down();
}

void engine::cancel() {
  if (!in_other_process()) inbox_.cancel();
}

bool engine::submit(std::unique_ptr<job>& photo, bool wait) {
  if (in_other_process()) {
    end_in_other_process(std::move(photo));
    return true;
  }
  if (!problem_.empty() && std::holds_alternative<std::promise<plate_result>>(photo->completion)) {
    // A future may be ready on return; a callback is called by the worker.
    ledger::end_unreached(*photo, photo_status::transfer_error, problem_);
    return true;
  }
  // A callback that waited for room would wait for itself.
  const bool has_callback = std::holds_alternative<plate_client::callback>(photo->completion);
  return inbox_.put(photo, wait && !on_worker(), has_callback);
}

// In a child after fork() the worker thread is not there and the engine's
// locks may have been held by threads that are not either: nothing of it is
// touched. A future is ready on return; a callback runs on a thread of its
// own, so that it is not called from inside the submission.
void engine::end_in_other_process(std::unique_ptr<job> photo) {
  if (std::holds_alternative<std::promise<plate_result>>(photo->completion)) {
    ledger::end_unreached(*photo, photo_status::transfer_error, other_process_text);
    return;
  }
  std::shared_ptr<job> shared(std::move(photo));
  try {
    std::thread([shared] { ledger::end_unreached(*shared, photo_status::transfer_error, other_process_text); })
        .detach();
  } catch (const std::system_error&) {
    ledger::end_unreached(*shared, photo_status::transfer_error, other_process_text);
  }
}

// The worker of a client that cannot send: each photo ends as it arrives.
void engine::run_failed(const std::string& problem_text) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    for (auto& photo : inbox_.take()) {
      ledger::end_unreached(*photo, photo_status::transfer_error, problem_text);
      inbox_.ended_one();
    }
    if (inbox_.stopped_and_empty()) return;
    pollfd told{inbox_.wake_descriptor(), POLLIN, 0};
    if (::poll(&told, 1, 1000) > 0) inbox_.clear_wake();
  }
}

moment engine::read_clock() const {
  const auto steady = std::chrono::steady_clock::now();
  return {steady, std::chrono::duration<double>(steady - started_).count()};
}

void engine::run() {
  // Signals belong to the program's own threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  for (;;) {
    const moment now = read_clock();
    take_inbox(now);
    if (!apply_control(now)) return;
    if (!transfers_->connection_opening()) schedule_.release_held(now.seconds);
    look_after_token(now);
    start_what_can_start(now);
    if (const CURLMcode code = transfers_->perform(); code != CURLM_OK) {
      fail_everything(transfers_failed(code), now);
      run_failed(transfers_failed(code));
      return;
    }
    collect_finished(now);
    bool woken = false;
    if (const CURLMcode code = transfers_->wait(wait_milliseconds(now), inbox_.wake_descriptor(), woken);
        code != CURLM_OK) {
      fail_everything(transfers_failed(code), now);
      run_failed(transfers_failed(code));
      return;
    }
    if (woken) inbox_.clear_wake();
  }
}

void engine::take_inbox(const moment& now) {
  for (auto& photo : inbox_.take()) {
    // A cancel can come between a submission and its arrival here.
    const bool cancelled = photo->generation < cancels_seen_;
    const bool after_stop = photo->after_stop;
    const photo_id id = photos_->add(std::move(photo));
    if (after_stop) {
      photos_->end_unsent(id, photo_status::interrupted, "the client was being destroyed", now);
      continue;
    }
    if (cancelled || wound_down_) {
      photos_->end_unsent(id, photo_status::interrupted, cancelled ? interrupted_unsent_text : winding_down_text,
                          now);
      continue;
    }
    schedule_.add(id);
  }
}

// False once the client is destroyed and every photo has ended.
bool engine::apply_control(const moment& now) {
  const std::uint64_t cancel_count = inbox_.cancel_count();
  // Winding down first: photos waiting for a retry keep their last result
  // when a cancel follows at once.
  if (inbox_.winding_down() && !wound_down_) wind_down_now(now);
  if (cancel_count != cancels_seen_) cancel_now(cancel_count, now);
  return !(photos_->empty() && inbox_.stopped_and_empty());
}

void engine::look_after_token(const moment& now) {
  if (wound_down_) return;
  if (const std::optional<std::string> lost = tokens_->look_after(now.steady, photos_wait_to_start())) {
    fail_photos_waiting_for_token(*lost, now);
  }
  tell_token_wait();
}

// Once when photos begin to wait through a token endpoint's outage, once
// when it ends.
void engine::tell_token_wait() {
  const std::optional<std::string> outage = tokens_->outage();
  if (outage.has_value() == token_wait_told_) return;
  token_wait_told_ = outage.has_value();
  if (options_.on_token_wait) options_.on_token_wait(token_wait_told_, outage.value_or(""));
}

void engine::start_what_can_start(const moment& now) {
  // Each attempt is sent with the token current at this turn's reading;
  // without one the photos wait, queued, for the token request under way.
  const std::string* token = tokens_->usable(now.steady);
  if (token == nullptr) return;
  for (;;) {
    // The permit is asked only for an attempt that would start now, so
    // that a permit it grants is used.
    const std::optional<double> due = schedule_.next_wake(now.seconds);
    if (!due || *due > now.seconds || !start_permitted(now)) break;
    const std::optional<photo_id> id = schedule_.next(now.seconds);
    if (!id) break;
    job& photo = photos_->at(*id);
    if (photo.first_start < 0) photo.first_start = now.seconds;
    if (!transfers_->open_body(photo)) {
      schedule_.dropped();
      photos_->end(*id, now);
      continue;
    }
    schedule_.started(now.seconds);
    if (!transfers_->launch(photo, *token)) {
      schedule_.ended();
      photos_->end(*id, now);
    }
  }
}

bool engine::start_permitted(const moment& now) {
  if (!options_.start_permit) return true;
  if (now.seconds < permit_asked_again_at_) return false;
  std::chrono::milliseconds ask_again_in{0};
  if (options_.start_permit(ask_again_in)) return true;
  ask_again_in = std::clamp(ask_again_in, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
  permit_asked_again_at_ = now.seconds + std::chrono::duration<double>(ask_again_in).count();
  return false;
}

void engine::collect_finished(const moment& now) {
  transfers_->each_finished([&](const transfer_tag& tag, CURLcode code) {
    if (tag.what == transfer_tag::kind::token_request) {
      end_token_request(code, now);
    } else {
      end_attempt(photos_->at(tag.id), code, now);
    }
  });
}

void engine::end_attempt(job& photo, CURLcode code, const moment& now) {
  const attempt_report report = transfers_->collect(photo, code);
  schedule_.ended();
  const verdict_rules rules{{options_.retries, options_.retry_all},
                            tokens_->renews(),
                            wound_down_,
                            answer_errors_.members.empty() ? nullptr : &answer_errors_};
  const verdict judged = judge_attempt(report, {photo.attempts, photo.attempts_outside_retries}, rules, budget_,
                                       std::uniform_real_distribution<double>(0.0, 1.0)(random_));
  const photo_id id = photo.id;
  switch (judged.step) {
    case next_step::hold_for_connection:
      --photo.attempts;  // it never started: not an attempt
      schedule_.hold(id);
      return;
    case next_step::keep_last_result:
      --photo.attempts;
      photos_->end_between_attempts(id, photo_status::interrupted, winding_down_text, "interrupted", now);
      return;
    default:
      break;
  }
  photo.last.status = judged.status;
  photo.last.error = judged.error;
  if (judged.succeeded) budget_.refund_success();
  if (judged.token_refused) tokens_->rejected(photo.token_sent);
  switch (judged.step) {
    case next_step::resend_with_new_token:
      ++photo.attempts_outside_retries;
      schedule_.retry_at(id, now.seconds);
      return;
    case next_step::retry:
      budget_.spend(judged.retry_after_timeout);
      schedule_.retry_at(id, now.seconds + judged.wait);
      return;
    default:
      photos_->end(id, now);
      return;
  }
}

void engine::end_token_request(CURLcode code, const moment& now) {
  if (const std::optional<std::string> lost = tokens_->transfer_ended(code, now.steady)) {
    fail_photos_waiting_for_token(*lost, now);
  }
  tell_token_wait();
}

int engine::wait_milliseconds(const moment& now) const {
  double wake = now.seconds + 1.0;
  // Photos that wait for a first token wait for its transfer, which wakes
  // the loop itself.
  const bool token_missing = tokens_->usable(now.steady) == nullptr;
  const std::optional<double> next = schedule_.next_wake(now.seconds);
  if (next && !token_missing) wake = std::min(wake, std::max(*next, permit_asked_again_at_));
  if (const auto renewal = tokens_->next_wake(); renewal && photos_wait_to_start()) {
    wake = std::min(wake, now.seconds + std::chrono::duration<double>(*renewal - now.steady).count());
  }
  return static_cast<int>(std::clamp(std::ceil((wake - now.seconds) * 1000.0), 0.0, 1000.0));
}

void engine::wind_down_now(const moment& now) {
  wound_down_ = true;
  for (const photo_id id : schedule_.take_queued()) {
    photos_->end_unsent(id, photo_status::interrupted, winding_down_text, now);
  }
  // Photos between attempts are not running: their last attempt stands.
  for (const photo_id id : schedule_.take_waiting()) {
    photos_->end_between_attempts(id, photo_status::interrupted, winding_down_text, "interrupted", now);
  }
}

void engine::cancel_now(std::uint64_t generation, const moment& now) {
  cancels_seen_ = generation;
  const auto cancelled = [&](photo_id id) { return photos_->at(id).generation < generation; };
  for (const photo_id id : schedule_.take_queued()) {
    if (cancelled(id)) {
      photos_->end_cancelled(id, now);
    } else {
      schedule_.add(id);
    }
  }
  for (const photo_id id : schedule_.take_waiting()) {
    if (cancelled(id)) {
      photos_->end_cancelled(id, now);
    } else {
      schedule_.retry_at(id, now.seconds);
    }
  }
  for (const photo_id id : photos_->ids()) {
    job& photo = photos_->at(id);
    if (!photo.running || !cancelled(id)) continue;
    transfers_->interrupt(photo);
    schedule_.ended();
    photos_->end(id, now);
  }
}

void engine::fail_everything(const std::string& problem_text, const moment& now) {
  take_inbox(now);
  for (const photo_id id : photos_->ids()) {
    job& photo = photos_->at(id);
    if (photo.running) {
      transfers_->interrupt(photo);
      schedule_.ended();
    }
    photo.last.status = photo_status::transfer_error;
    photo.last.error = problem_text;
    photos_->end(id, now);
  }
}

// No valid token is left and none is to be waited for (the endpoint refused,
// or has failed for longer than token_wait): the photos that wait to be sent end, those never sent in transfer_error with the token
// endpoint's problem, those between attempts with their last result.
void engine::fail_photos_waiting_for_token(const std::string& problem_text, const moment& now) {
  const std::string because = no_token(problem_text);
  for (const photo_id id : schedule_.take_queued()) {
    photos_->end_unsent(id, photo_status::transfer_error, because, now);
  }
  for (const photo_id id : schedule_.take_waiting()) {
    photos_->end_between_attempts(id, photo_status::transfer_error, because, because, now);
  }
}

bool engine::photos_wait_to_start() const {
  return schedule_.queued() > 0 || schedule_.waiting() > 0 || schedule_.held() > 0;
}

}  // namespace orv::detail
