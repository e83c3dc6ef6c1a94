#include "engine/launcher.h"

#include "support/recognition_url.h"
#include "token/token_text.h"

namespace orv::detail {
namespace {

long whole_milliseconds(std::chrono::milliseconds duration) { return static_cast<long>(duration.count()); }

}  // namespace

launcher::launcher(const client_options& options, bool renews_tokens) : options_(options) {
  recognition_url_ = recognition_url(options.host) + "?" + std::string(token_query_key);
  settings_.url = recognition_url_ + options.access_token;
  settings_.ca_bundle = options.ca_bundle;
  settings_.connect_timeout_ms = whole_milliseconds(options.connect_timeout);
  settings_.timeout_ms = whole_milliseconds(options.attempt_timeout);
  multi_.reset(curl_multi_init());
  if (!multi_) return;
  // The token request has a connection of its own beside the photos' jobs,
  // so that it never waits for a photo to end.
  const long jobs_allowed = options.jobs + (renews_tokens ? 1 : 0);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, jobs_allowed);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, jobs_allowed);
  // libcurl's own cap of streams per connection (100) would open a second
  // connection where the server allows more; the server's cap is the one.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, jobs_allowed);
}

bool launcher::open_body(job& photo) {
  std::string body_problem;
  bool opened = false;
  if (const auto* file = std::get_if<photo_path>(&photo.input)) {
    opened = photo.body.open(file->path, body_problem);
  } else if (const auto* open = std::get_if<open_file>(&photo.input)) {
    opened = photo.body.open_descriptor(open->fd.get(), body_problem);
  } else if (const auto* in_directory = std::get_if<file_in_directory>(&photo.input)) {
    opened = photo.body.open_at(in_directory->directory, in_directory->name, in_directory->follow_link, body_problem);
  } else if (const auto* view = std::get_if<borrowed_bytes>(&photo.input)) {
    opened = photo.body.open_bytes(view->bytes);
  } else {
    opened = photo.body.open_bytes(std::get<owned_bytes>(photo.input).bytes);
  }
  photo.last = {};
  if (!opened) {
    photo.last.status = photo_status::file_error;
    photo.last.error = body_problem;
    return false;
  }
  if (options_.max_encoded_bytes && photo.body.encoded_size() > *options_.max_encoded_bytes) {
    photo.body.close();
    photo.last.status = photo_status::too_large;
    photo.last.error = "its Base64 text of " + std::to_string(photo.body.encoded_size()) +
                       " bytes is longer than the limit of " + std::to_string(*options_.max_encoded_bytes) + " bytes";
    return false;
  }
  return true;
}

bool launcher::launch(job& photo, const std::string& token) {
  // Counted before anything can fail, so an attempt that libcurl refuses still shows in the
  // result's count.
  ++photo.attempts;
  photo.running = std::make_unique<attempt>();
  photo.token_sent = token;
  attempt_settings settings = settings_;
  // The prepared URL already carries the token from the options; only a different one needs the
  // URL built again.
  if (token != options_.access_token) settings.url = recognition_url_ + token;
  // The tag's address goes with the handle and is read back in each_finished(), so the job must
  // stay where it is while the attempt runs.
  if (photo.running->set_up(settings, photo.body, &photo.tag, connections_) &&
      curl_multi_add_handle(multi_.get(), photo.running->handle()) == CURLM_OK) {
    return true;
  }
  photo.running.reset();
  photo.body.close();
  photo.last = {};
  photo.last.status = photo_status::transfer_error;
  photo.last.curl_code = CURLE_FAILED_INIT;
  photo.last.error = "cannot prepare the request: libcurl refused an option or ran out of memory";
  return false;
}

// The order matters: the gate is told while the attempt's pointer is still valid, and the handle
// leaves the multi handle before the attempt that owns it is destroyed.
void launcher::end_handle(job& photo) {
  connections_.ended(photo.running.get());
  curl_multi_remove_handle(multi_.get(), photo.running->handle());
  photo.running.reset();
  photo.body.close();
}

attempt_report launcher::collect(job& photo, CURLcode code) {
  attempt& ended = *photo.running;
  attempt_report report;
  report.turned_away = ended.turned_away();
  if (report.turned_away && code != CURLE_OK) {
    // It never started: its last result stands.
    report.outcome.curl_code = code;
    end_handle(photo);
    return report;
  }
  report.outcome = ended.outcome(code);
  report.body_problem = photo.body.problem();
  report.curl_message = ended.curl_message();
  plate_result& result = photo.last;
  result = {};
  result.http_status = report.outcome.http_status;
  result.curl_code = report.outcome.curl_code;
  // A status with an empty body still counts as an answer.
  result.has_answer = report.outcome.http_status != 0 || ended.answer_started();
  result.answer = std::move(ended.answer());
  // Read from the result, because the attempt's own text has just been moved out.
  report.answer = result.answer;
  end_handle(photo);
  return report;
}

void launcher::interrupt(job& photo) {
  attempt& ended = *photo.running;
  plate_result& result = photo.last;
  result = {};
  result.status = photo_status::interrupted;
  // libcurl has reported no code for a transfer that is still running, so this one is set by hand.
  result.curl_code = CURLE_ABORTED_BY_CALLBACK;
  result.http_status = ended.http_status_so_far();
  result.has_answer = result.http_status != 0 || ended.answer_started();
  result.answer = std::move(ended.answer());
  result.error = std::string(interrupted_running_text);
  end_handle(photo);
}

CURLMcode launcher::perform() {
  int running = 0;
  return curl_multi_perform(multi_.get(), &running);
}

// Returns early when a transfer or the descriptor has something to do; curl_multi_poll sleeps the
// full time even when no transfer is running.
CURLMcode launcher::wait(int milliseconds, int wake_descriptor, bool& woken) {
  curl_waitfd told{wake_descriptor, CURL_WAIT_POLLIN, 0};
  const CURLMcode code = curl_multi_poll(multi_.get(), &told, 1, milliseconds, nullptr);
  woken = told.revents != 0;
  return code;
}

}  // namespace orv::detail
