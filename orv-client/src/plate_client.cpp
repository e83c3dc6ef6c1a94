#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "attempt.h"
#include "cache_directory.h"
#include "connection_gate.h"
#include "event_fd.h"
#include "orv/client.h"
#include "photo_body.h"
#include "retry_budget.h"
#include "retry_policy.h"
#include "scheduler.h"
#include "token_cache_file.h"
#include "token_keeper.h"
#include "token_request.h"
#include "token_text.h"
#include "token_transfer.h"

namespace orv {

using detail::attempt_outcome;
using detail::connection_gate;
using detail::photo_body;
using detail::retry_decision;
using detail::retry_rules;
using detail::token_query_key;
using detail::without_token;

namespace {

using detail::photo_id;

constexpr const char* winding_down_text = "not sent: the client was winding down";

struct multi_deleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// libcurl's global state is set up once for every client of the process and
// left to the process's end, since other code in the program may use it too.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

long whole_milliseconds(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

// One photo from submission to its result. It is held by the worker from the
// moment it leaves the inbox, and its completion runs exactly once, in
// finish().
struct job {
  photo_id id = 0;
  std::string path;         // when it is a file
  std::string owned_bytes;  // when the caller handed its bytes over
  std::string_view bytes;   // when it is in memory, owned or the caller's
  bool from_file = false;
  std::variant<std::promise<plate_result>, plate_client::callback> completion;
  std::uint64_t generation = 0;  // the cancel count when it was submitted
  int attempts = 0;
  // Attempts that do not count against the retries: the one sent again with
  // a new token after the service refused the old one.
  int attempts_outside_retries = 0;
  std::string token_sent;   // the token of its latest attempt
  double first_start = -1;  // engine seconds of its first attempt
  plate_result last;        // what its last finished attempt came to
  photo_body body;
  std::unique_ptr<detail::attempt> running;
};

// Hands `result` to the photo's future or callback: the one place a photo's
// completion runs.
void deliver(job& photo, plate_result result) {
  if (auto* promise = std::get_if<std::promise<plate_result>>(&photo.completion)) {
    promise->set_value(std::move(result));
  } else if (auto& done = std::get<plate_client::callback>(photo.completion)) {
    try {
      done(std::move(result));
    } catch (...) {
      // A callback's own failure is its own; the client goes on.
    }
  }
}

}  // namespace

struct plate_client::engine {
  explicit engine(const client_options& given);
  ~engine();

  void submit(std::unique_ptr<job> photo);
  void complete_at_once(job& photo, photo_status status, const std::string& error);

  // The worker thread, and what only it touches.
  void run();
  void take_inbox();
  void start_what_can_start();
  void release_held();
  void end_attempt_handle(job& photo);
  bool open_body(job& photo);
  void launch(job& photo);
  void collect_finished();
  void end_attempt(job& photo, CURLcode code);
  void wind_down_now();
  void cancel_now(std::uint64_t generation);
  void interrupt_running(job& photo);
  void finish(photo_id id);
  // Ends a photo that was never sent.
  void end_unsent(photo_id id, photo_status status, const std::string& error);
  // Ends a photo that is not running: one never sent as end_unsent does,
  // one between attempts with its last attempt's result and why it is not
  // retried.
  void end_between_attempts(photo_id id, photo_status unsent_status, const std::string& unsent,
                            const std::string& why_not_retried);
  void fail_everything(const std::string& problem_text);
  int wait_milliseconds();

  // Tokens from client credentials, on the worker thread alone.
  void read_cached_token();
  void look_after_token();
  void start_token_request();
  void end_token_request(CURLcode code);
  void fail_photos_waiting_for_token(const std::string& problem_text);
  bool photos_wait_to_start() const;
  bool refused_token_sent_again(job& photo);
  std::string scrubbed(std::string text) const;
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); }

  client_options options;
  detail::attempt_settings attempt_settings;
  std::string problem;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::mutex inbox_mutex;
  // Under inbox_mutex.
  std::vector<std::unique_ptr<job>> inbox;
  bool stopping = false;  // the client is being destroyed
  std::string failure;    // why the worker had to stop, once it did

  // Written from any thread, even a signal handler: lock-free counters and
  // an eventfd, whose write is safe there.
  std::atomic<std::uint64_t> cancels{0};
  std::atomic<bool> winding_down{false};
  const detail::event_fd alarm;

  std::unique_ptr<CURLM, multi_deleter> multi;
  std::thread worker;
  std::thread::id worker_id;

  std::unordered_map<photo_id, std::unique_ptr<job>> jobs;
  photo_id next_id = 1;
  detail::scheduler schedule;
  connection_gate connections;
  // Photos whose attempt the gate turned away: they start again, before
  // anything else, once the connection being opened is up.
  std::vector<photo_id> held_for_connection;
  detail::retry_budget budget;
  std::mt19937_64 random{std::random_device{}()};

  // Set when access_token is empty: tokens come from the token endpoint.
  bool obtains_tokens = false;
  std::string recognition_url;  // without the token's value
  detail::http_request token_request;
  detail::transfer_options token_transfer_options;
  detail::token_keeper tokens;
  std::unique_ptr<detail::token_transfer> token_running;
  std::chrono::steady_clock::time_point token_sent_at;
  std::chrono::system_clock::time_point token_sent_at_wall;
  std::optional<detail::cache_directory> cache;
  std::string cache_name;
  std::uint64_t cancels_seen = 0;
  bool wound_down = false;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "cancel() and wind_down() must be safe from a signal handler");

plate_client::engine::engine(const client_options& given)
    : options(given), schedule(given.jobs, given.rate), budget(given.retry_budget) {
  problem = options.problem();
  if (!problem.empty()) return;
  if (!curl_ready()) {
    problem = "cannot initialise libcurl";
    return;
  }
  recognition_url = "https://" + options.host + "/rest/2.0/ocr/v1/license_plate?" + std::string(token_query_key);
  attempt_settings.url = recognition_url + options.access_token;
  obtains_tokens = options.access_token.empty();
  if (obtains_tokens) {
    token_request = detail::token_request(
        options.host, detail::client_credentials{options.client_id, options.client_secret, options.client_auth});
    token_transfer_options = {options.ca_bundle, options.connect_timeout, options.attempt_timeout};
    read_cached_token();
  }
  attempt_settings.ca_bundle = options.ca_bundle;
  attempt_settings.connect_timeout_ms = whole_milliseconds(options.connect_timeout);
  attempt_settings.timeout_ms = whole_milliseconds(options.attempt_timeout);

  multi.reset(curl_multi_init());
  if (!multi || alarm.fd() == -1) {
    problem = "cannot set up the transfers (out of memory or descriptors)";
    return;
  }
  // The token request has a connection of its own beside the photos' jobs,
  // so that it never waits for a photo to end.
  const long jobs_allowed = options.jobs + (obtains_tokens ? 1 : 0);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, jobs_allowed);
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, jobs_allowed);
  // libcurl's own cap of streams per connection (100) would open a second
  // connection where the server allows more; the server's cap is the one.
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, jobs_allowed);
  try {
    worker = std::thread([this] { run(); });
    worker_id = worker.get_id();
  } catch (const std::system_error& failure) {
    problem = std::string("cannot start the client's thread: ") + failure.what();
  }
}

plate_client::engine::~engine() {
  if (worker.joinable()) {
    {
      const std::lock_guard<std::mutex> lock(inbox_mutex);
      stopping = true;
    }
    cancels.fetch_add(1);
    alarm.tell();
    worker.join();
  }
  if (token_running) curl_multi_remove_handle(multi.get(), token_running->handle());
  // Only the worker's results remain: photos that reached no worker.
  for (auto& photo : inbox) complete_at_once(*photo, photo_status::interrupted, "the client was destroyed");
}

void plate_client::engine::complete_at_once(job& photo, photo_status status, const std::string& error) {
  plate_result result;
  result.status = status;
  result.error = error;
  deliver(photo, std::move(result));
}

void plate_client::engine::submit(std::unique_ptr<job> photo) {
  if (!problem.empty()) {
    complete_at_once(*photo, photo_status::transfer_error, problem);
    return;
  }
  std::string refusal;
  photo_status refused_as = photo_status::interrupted;
  bool inbox_was_empty = false;
  {
    const std::lock_guard<std::mutex> lock(inbox_mutex);
    if (!failure.empty()) {
      refusal = failure;
      refused_as = photo_status::transfer_error;
    } else if (stopping) {
      refusal = "the client was being destroyed";
    } else {
      photo->generation = cancels.load();
      inbox_was_empty = inbox.empty();
      inbox.push_back(std::move(photo));
    }
  }
  if (photo) {
    complete_at_once(*photo, refused_as, refusal);
    return;
  }
  // The worker takes the whole inbox when it wakes: one wake-up for the
  // photos that arrive before it does, not a write and a read for each.
  if (inbox_was_empty) curl_multi_wakeup(multi.get());
}

void plate_client::engine::run() {
  // Signals belong to the program's own threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  for (;;) {
    take_inbox();
    const std::uint64_t cancel_count = cancels.load();
    // Winding down first: photos waiting for a retry keep their last result
    // when a cancel follows at once.
    if (winding_down.load() && !wound_down) wind_down_now();
    if (cancel_count != cancels_seen) cancel_now(cancel_count);
    {
      const std::lock_guard<std::mutex> lock(inbox_mutex);
      if (stopping && inbox.empty() && jobs.empty()) return;
    }
    release_held();
    look_after_token();
    start_what_can_start();
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      fail_everything(std::string("libcurl's transfers failed: ") + curl_multi_strerror(code));
      return;
    }
    collect_finished();
    curl_waitfd told{alarm.fd(), CURL_WAIT_POLLIN, 0};
    if (const CURLMcode code = curl_multi_poll(multi.get(), &told, 1, wait_milliseconds(), nullptr);
        code != CURLM_OK) {
      fail_everything(std::string("libcurl's transfers failed: ") + curl_multi_strerror(code));
      return;
    }
    if (told.revents != 0) alarm.clear();
  }
}

void plate_client::engine::take_inbox() {
  std::vector<std::unique_ptr<job>> arrived;
  {
    const std::lock_guard<std::mutex> lock(inbox_mutex);
    arrived.swap(inbox);
  }
  for (auto& photo : arrived) {
    const photo_id id = next_id++;
    photo->id = id;
    // A cancel can come between a submission and its arrival here.
    const bool cancelled = photo->generation < cancels_seen;
    jobs.emplace(id, std::move(photo));
    if (cancelled || wound_down) {
      end_unsent(id, photo_status::interrupted,
                 cancelled ? "interrupted before it was sent" : winding_down_text);
      continue;
    }
    schedule.add(id);
  }
}

int plate_client::engine::wait_milliseconds() {
  const double at = now();
  double wake = at + 1.0;
  const auto token_now = std::chrono::steady_clock::now();
  // Photos that wait for a first token wait for its transfer, which wakes
  // the loop itself.
  const bool token_missing = obtains_tokens && tokens.usable(token_now) == nullptr;
  const std::optional<double> next = schedule.next_wake(at);
  if (next && held_for_connection.empty() && !token_missing) wake = std::min(wake, *next);
  if (const auto renewal = tokens.next_request_time(); obtains_tokens && renewal && photos_wait_to_start()) {
    wake = std::min(wake, at + std::chrono::duration<double>(*renewal - token_now).count());
  }
  return static_cast<int>(std::clamp(std::ceil((wake - at) * 1000.0), 0.0, 1000.0));
}

void plate_client::engine::release_held() {
  if (held_for_connection.empty() || connections.opening()) return;
  for (const photo_id id : held_for_connection) schedule.retry_at(id, now());
  held_for_connection.clear();
}

void plate_client::engine::start_what_can_start() {
  // While photos wait for a connection being opened, a new start would find
  // no room either.
  if (!held_for_connection.empty()) return;
  for (;;) {
    // Each attempt is sent with the token current at its start; without one
    // the photos wait, queued, for the token request under way.
    if (obtains_tokens && tokens.usable(std::chrono::steady_clock::now()) == nullptr) return;
    const double at = now();
    const std::optional<photo_id> id = schedule.next(at);
    if (!id) return;
    job& photo = *jobs.at(*id);
    if (photo.first_start < 0) photo.first_start = at;
    if (!open_body(photo)) {
      schedule.dropped();
      finish(*id);
      continue;
    }
    schedule.started(at);
    launch(photo);
  }
}

// Opens the photo for its next attempt, or sets its result.
bool plate_client::engine::open_body(job& photo) {
  std::string body_problem;
  const bool opened = photo.from_file ? photo.body.open(photo.path, body_problem) : photo.body.open_bytes(photo.bytes);
  photo.last = {};
  if (!opened) {
    photo.last.status = photo_status::file_error;
    photo.last.error = body_problem;
    return false;
  }
  if (options.max_encoded_bytes && photo.body.encoded_size() > *options.max_encoded_bytes) {
    photo.body.close();
    photo.last.status = photo_status::too_large;
    photo.last.error = "its Base64 text of " + std::to_string(photo.body.encoded_size()) +
                       " bytes is longer than the limit of " + std::to_string(*options.max_encoded_bytes) + " bytes";
    return false;
  }
  return true;
}

void plate_client::engine::launch(job& photo) {
  ++photo.attempts;
  photo.running = std::make_unique<detail::attempt>();
  detail::attempt_settings settings = attempt_settings;
  if (obtains_tokens) {
    photo.token_sent = *tokens.usable(std::chrono::steady_clock::now());
    settings.url = recognition_url + photo.token_sent;
  }
  if (!photo.running->set_up(settings, photo.body, &photo, connections) ||
      curl_multi_add_handle(multi.get(), photo.running->handle()) != CURLM_OK) {
    photo.running.reset();
    photo.body.close();
    schedule.ended();
    photo.last = {};
    photo.last.status = photo_status::transfer_error;
    photo.last.curl_code = CURLE_FAILED_INIT;
    photo.last.error = "cannot prepare the request: libcurl refused an option or ran out of memory";
    finish(photo.id);
  }
}

void plate_client::engine::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    // The token request's private pointer is the engine, a photo's its job.
    if (owner == reinterpret_cast<char*>(this)) {
      end_token_request(message->data.result);
      continue;
    }
    end_attempt(*reinterpret_cast<job*>(owner), message->data.result);
  }
}

// Takes the attempt's handle out of the loop and closes what it used.
void plate_client::engine::end_attempt_handle(job& photo) {
  connections.ended(photo.running.get());
  curl_multi_remove_handle(multi.get(), photo.running->handle());
  photo.running.reset();
  photo.body.close();
  schedule.ended();
}

void plate_client::engine::end_attempt(job& photo, CURLcode code) {
  detail::attempt& ended = *photo.running;
  if (ended.turned_away() && code != CURLE_OK) {
    // It never started: not an attempt, and its last result stands.
    end_attempt_handle(photo);
    --photo.attempts;
    if (wound_down) {
      end_between_attempts(photo.id, photo_status::interrupted, winding_down_text, "interrupted");
      return;
    }
    held_for_connection.push_back(photo.id);
    return;
  }
  const attempt_outcome outcome = ended.outcome(code);
  code = static_cast<CURLcode>(outcome.curl_code);
  const std::string body_problem = photo.body.problem();
  const std::string curl_message = ended.curl_message();

  plate_result& result = photo.last;
  result = {};
  result.http_status = outcome.http_status;
  result.curl_code = code;
  result.has_answer = outcome.http_status != 0 || ended.answer_started();
  result.answer = std::move(ended.answer());
  end_attempt_handle(photo);

  const photo_id id = photo.id;

  if (code == CURLE_ABORTED_BY_CALLBACK && !body_problem.empty()) {
    result.status = photo_status::file_error;
    result.error = body_problem;
    finish(id);
    return;
  }
  if (code == CURLE_OK && outcome.http_status >= 200 && outcome.http_status < 300) {
    result.status = photo_status::ok;
    budget.refund_success();
    finish(id);
    return;
  }
  if (code == CURLE_OK) {
    result.status = photo_status::http_error;
    result.error = "the service answered with HTTP status " + std::to_string(outcome.http_status);
    if (outcome.http_status == 401 && refused_token_sent_again(photo)) return;
  } else {
    result.status = photo_status::transfer_error;
    result.error = curl_easy_strerror(code);
    if (!curl_message.empty()) result.error += ": " + curl_message;
  }

  const retry_rules rules{options.retries, options.retry_all};
  const retry_decision decision =
      decide_retry(outcome, photo.attempts - photo.attempts_outside_retries, rules,
                   std::uniform_real_distribution<double>(0.0, 1.0)(random));
  if (decision.retry_after_too_long) {
    result.error += "; not retried: the server asked to wait " +
                    std::to_string(static_cast<long long>(*outcome.retry_after)) + " s";
  }
  if (!decision.retry || wound_down) {
    finish(id);
    return;
  }
  if (!budget.spend(code == CURLE_OPERATION_TIMEDOUT)) {
    result.error += "; not retried: the retries allowed for the whole run are spent";
    finish(id);
    return;
  }
  schedule.retry_at(id, now() + decision.wait);
}

void plate_client::engine::wind_down_now() {
  wound_down = true;
  for (const photo_id id : schedule.take_queued()) end_unsent(id, photo_status::interrupted, winding_down_text);
  // Photos between attempts are not running: their last attempt stands.
  std::vector<photo_id> between = schedule.take_waiting();
  between.insert(between.end(), held_for_connection.begin(), held_for_connection.end());
  held_for_connection.clear();
  for (const photo_id id : between) {
    end_between_attempts(id, photo_status::interrupted, winding_down_text, "interrupted");
  }
}

void plate_client::engine::cancel_now(std::uint64_t generation) {
  cancels_seen = generation;
  const auto cancelled = [&](photo_id id) { return jobs.at(id)->generation < generation; };
  const auto interrupt = [&](photo_id id) {
    job& photo = *jobs.at(id);
    if (photo.attempts == 0) {
      end_unsent(id, photo_status::interrupted, "interrupted before it was sent");
      return;
    }
    photo.last.error = "interrupted before it was retried; the last attempt: " + photo.last.error;
    photo.last.status = photo_status::interrupted;
    finish(id);
  };
  for (const photo_id id : schedule.take_queued()) {
    if (cancelled(id)) {
      interrupt(id);
    } else {
      schedule.add(id);
    }
  }
  std::vector<photo_id> between = schedule.take_waiting();
  between.insert(between.end(), held_for_connection.begin(), held_for_connection.end());
  held_for_connection.clear();
  for (const photo_id id : between) {
    if (cancelled(id)) {
      interrupt(id);
    } else {
      schedule.retry_at(id, now());
    }
  }
  std::vector<photo_id> running;
  for (const auto& [id, photo] : jobs) {
    if (photo->running && cancelled(id)) running.push_back(id);
  }
  for (const photo_id id : running) {
    interrupt_running(*jobs.at(id));
    finish(id);
  }
}

void plate_client::engine::interrupt_running(job& photo) {
  detail::attempt& ended = *photo.running;
  plate_result& result = photo.last;
  result = {};
  result.status = photo_status::interrupted;
  result.curl_code = CURLE_ABORTED_BY_CALLBACK;
  result.http_status = ended.http_status_so_far();
  result.has_answer = result.http_status != 0 || ended.answer_started();
  result.answer = std::move(ended.answer());
  result.error = "interrupted before the transfer finished";
  end_attempt_handle(photo);
}

void plate_client::engine::fail_everything(const std::string& problem_text) {
  {
    const std::lock_guard<std::mutex> lock(inbox_mutex);
    failure = problem_text;
  }
  take_inbox();
  std::vector<photo_id> ids;
  for (const auto& [id, photo] : jobs) ids.push_back(id);
  for (const photo_id id : ids) {
    job& photo = *jobs.at(id);
    if (photo.running) interrupt_running(photo);
    photo.last.status = photo_status::transfer_error;
    photo.last.error = problem_text;
    finish(id);
  }
}

// Hands the photo its result and forgets it.
void plate_client::engine::finish(photo_id id) {
  const auto found = jobs.find(id);
  std::unique_ptr<job> photo = std::move(found->second);
  jobs.erase(found);
  plate_result result = std::move(photo->last);
  result.attempts = photo->attempts;
  if (photo->first_start >= 0) {
    result.elapsed = std::chrono::milliseconds(std::llround((now() - photo->first_start) * 1000.0));
  }
  result.error = scrubbed(std::move(result.error));
  if (photo->token_sent != options.access_token) result.error = without_token(result.error, photo->token_sent);
  deliver(*photo, std::move(result));
}

void plate_client::engine::end_unsent(photo_id id, photo_status status, const std::string& error) {
  plate_result& last = jobs.at(id)->last;
  last = {};
  last.status = status;
  last.error = error;
  finish(id);
}

void plate_client::engine::end_between_attempts(photo_id id, photo_status unsent_status, const std::string& unsent,
                                                const std::string& why_not_retried) {
  job& photo = *jobs.at(id);
  if (photo.attempts == 0) {
    end_unsent(id, unsent_status, unsent);
    return;
  }
  photo.last.error += "; not retried: " + why_not_retried;
  finish(id);
}

// A 401 says the service did no work and took the token for no good one
// (RFC 6750 3.1). A token from client credentials is then dropped and the
// photo sent once more, with a new one, outside its retries and the run's
// retry budget. False when the photo ends with this answer instead; its
// error then says why.
bool plate_client::engine::refused_token_sent_again(job& photo) {
  plate_result& result = photo.last;
  if (!obtains_tokens) {
    result.error +=
        ": the access token was not accepted; a fixed token (access_token, ORV_ACCESS_TOKEN) is never renewed: "
        "leave it unset and set the client credentials (client_id and client_secret, ORV_CLIENT_ID and "
        "ORV_CLIENT_SECRET) to have tokens obtained and renewed";
    return false;
  }
  tokens.rejected(photo.token_sent);
  if (photo.attempts_outside_retries > 0) {
    result.error += ": the service refused a newly obtained access token too";
    return false;
  }
  if (wound_down) return false;
  ++photo.attempts_outside_retries;
  schedule.retry_at(photo.id, now());
  return true;
}

std::string plate_client::engine::scrubbed(std::string text) const {
  text = without_token(text, options.access_token);
  if (obtains_tokens) text = token_request.secrets.apply(text);
  if (const std::string* token = tokens.usable(std::chrono::steady_clock::now())) text = without_token(text, *token);
  return text;
}

bool plate_client::engine::photos_wait_to_start() const {
  return schedule.queued() > 0 || schedule.waiting() > 0 || !held_for_connection.empty();
}

// A token another process (or an earlier client) left in the cache, while
// it has more than its renewal margin left by the wall clock, the one clock
// processes share; its expiry is then carried over to the steady clock.
void plate_client::engine::read_cached_token() {
  if (options.token_cache.empty()) return;
  std::vector<std::string> ignored;  // the tools report the cache's state before they start a client
  if (!cache) {
    std::optional<detail::cache_directory> opened = detail::cache_directory::open(options.token_cache, ignored);
    if (!opened) return;
    cache.emplace(std::move(*opened));
    cache_name = detail::cache_file_name(options.host, options.client_id);
  }
  const std::optional<detail::cache_entry> entry = detail::read_cache_file(*cache, cache_name, ignored);
  const auto wall_now = std::chrono::system_clock::now();
  if (!entry || !detail::is_trusted(*entry, wall_now)) return;
  const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(entry->expires_at - wall_now);
  tokens.offer(entry->token, std::chrono::steady_clock::now() + left, entry->lifetime);
}

// Renewal is lazy: a token request starts only while a photo waits to be
// sent, so an idle client asks for nothing.
void plate_client::engine::look_after_token() {
  if (!obtains_tokens || !photos_wait_to_start() || wound_down) return;
  if (!tokens.should_request(std::chrono::steady_clock::now())) return;
  // Another process may have renewed it meanwhile.
  read_cached_token();
  if (!tokens.should_request(std::chrono::steady_clock::now())) return;
  start_token_request();
}

void plate_client::engine::start_token_request() {
  tokens.request_started();
  token_running = std::make_unique<detail::token_transfer>();
  // The lifetime counts from before the request goes out, so that a slow
  // answer shortens the token's life rather than stretching it.
  token_sent_at = std::chrono::steady_clock::now();
  token_sent_at_wall = std::chrono::system_clock::now();
  if (!token_running->set_up(token_request, token_transfer_options, this) ||
      curl_multi_add_handle(multi.get(), token_running->handle()) != CURLM_OK) {
    token_running.reset();
    tokens.request_failed("cannot prepare the token request: libcurl refused an option or ran out of memory",
                          std::chrono::steady_clock::now(), 0.0);
    if (tokens.usable(std::chrono::steady_clock::now()) == nullptr) fail_photos_waiting_for_token(tokens.problem());
  }
}

void plate_client::engine::end_token_request(CURLcode code) {
  detail::token_answer fetched = token_running->outcome(code);
  curl_multi_remove_handle(multi.get(), token_running->handle());
  token_running.reset();
  const auto answered_at = std::chrono::steady_clock::now();
  const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random);
  if (fetched.grant && token_sent_at + fetched.grant->lifetime <= answered_at) {
    fetched = {std::nullopt, "the token endpoint's answer came after the token it gave had expired"};
  }
  if (!fetched.grant) {
    tokens.request_failed(std::move(fetched.problem), answered_at, jitter);
    if (tokens.usable(answered_at) == nullptr) fail_photos_waiting_for_token(tokens.problem());
    return;
  }
  const detail::token_grant& grant = *fetched.grant;
  tokens.request_succeeded(grant.access_token, token_sent_at, grant.lifetime);
  if (cache) {
    std::vector<std::string> ignored;
    detail::write_cache_file(*cache, cache_name,
                             {grant.access_token, token_sent_at_wall + grant.lifetime, grant.lifetime}, ignored);
  }
}

// The token request failed and no valid token is left: the photos that wait
// to be sent end, those never sent in transfer_error with the token
// endpoint's problem, those between attempts with their last result.
void plate_client::engine::fail_photos_waiting_for_token(const std::string& problem_text) {
  const std::string because = "no access token: " + problem_text;
  for (const photo_id id : schedule.take_queued()) end_unsent(id, photo_status::transfer_error, because);
  std::vector<photo_id> between = schedule.take_waiting();
  between.insert(between.end(), held_for_connection.begin(), held_for_connection.end());
  held_for_connection.clear();
  for (const photo_id id : between) end_between_attempts(id, photo_status::transfer_error, because, because);
}

plate_client::plate_client(const client_options& options) : engine_(std::make_unique<engine>(options)) {}

plate_client::~plate_client() = default;

const std::string& plate_client::problem() const { return engine_->problem; }

namespace {

std::unique_ptr<job> file_job(const std::string& path) {
  auto photo = std::make_unique<job>();
  photo->path = path;
  photo->from_file = true;
  return photo;
}

std::unique_ptr<job> bytes_job(std::string_view bytes) {
  auto photo = std::make_unique<job>();
  photo->bytes = bytes;
  return photo;
}

std::unique_ptr<job> owned_bytes_job(std::string&& bytes) {
  auto photo = std::make_unique<job>();
  photo->owned_bytes = std::move(bytes);
  photo->bytes = photo->owned_bytes;
  return photo;
}

std::future<plate_result> with_future(job& photo) {
  auto& promise = photo.completion.emplace<std::promise<plate_result>>();
  return promise.get_future();
}

}  // namespace

// A blocking call on the worker's own thread would wait for itself.
#define ORV_REFUSE_ON_WORKER()                                                                       \
  if (std::this_thread::get_id() == engine_->worker_id) {                                            \
    plate_result refused;                                                                            \
    refused.status = photo_status::transfer_error;                                                   \
    refused.error = "called from the client's own callback, where it would wait for itself for ever"; \
    return refused;                                                                                  \
  }

plate_result plate_client::recognize_file(const std::string& path) {
  ORV_REFUSE_ON_WORKER()
  return submit_file(path).get();
}

plate_result plate_client::recognize_bytes(std::string_view bytes) {
  ORV_REFUSE_ON_WORKER()
  return submit_bytes(bytes).get();
}

#undef ORV_REFUSE_ON_WORKER

std::future<plate_result> plate_client::submit_file(const std::string& path) {
  auto photo = file_job(path);
  auto result = with_future(*photo);
  engine_->submit(std::move(photo));
  return result;
}

void plate_client::submit_file(const std::string& path, callback done) {
  auto photo = file_job(path);
  photo->completion = std::move(done);
  engine_->submit(std::move(photo));
}

std::future<plate_result> plate_client::submit_bytes(std::string_view bytes) {
  auto photo = bytes_job(bytes);
  auto result = with_future(*photo);
  engine_->submit(std::move(photo));
  return result;
}

void plate_client::submit_bytes(std::string_view bytes, callback done) {
  auto photo = bytes_job(bytes);
  photo->completion = std::move(done);
  engine_->submit(std::move(photo));
}

std::future<plate_result> plate_client::submit_bytes(std::string&& bytes) {
  auto photo = owned_bytes_job(std::move(bytes));
  auto result = with_future(*photo);
  engine_->submit(std::move(photo));
  return result;
}

void plate_client::submit_bytes(std::string&& bytes, callback done) {
  auto photo = owned_bytes_job(std::move(bytes));
  photo->completion = std::move(done);
  engine_->submit(std::move(photo));
}

void plate_client::wind_down() {
  engine_->winding_down.store(true);
  engine_->alarm.tell();
}

void plate_client::cancel() {
  engine_->cancels.fetch_add(1);
  engine_->alarm.tell();
}

}  // namespace orv
