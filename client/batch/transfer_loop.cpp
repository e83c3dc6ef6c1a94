#include "transfer_loop.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <list>
#include <memory>
#include <random>

#include "connection_gate.h"
#include "output.h"
#include "photo_body.h"
#include "rate_gate.h"
#include "result_line.h"
#include "tls_protocol.h"
#include "token_text.h"

namespace {

struct easy_deleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct mime_deleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct multi_deleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using mime_handle = std::unique_ptr<curl_mime, mime_deleter>;
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;

// What of a photo's body left through read_body during one attempt, on every
// connection libcurl used for it. libcurl's own counts start again from 0
// when it starts a request over; these do not, except after a start-over the
// server asked for without having processed anything.
struct body_sent {
  bool started = false;      // libcurl asked for some of it
  bool whole = false;        // all of it was handed out
  bool over_http1 = false;   // some left on a connection that was not HTTP/2
  // libcurl began the request again, on its own, after some had left.
  bool started_over_after_sending = false;
};

// One photo on its way: it lives from its first attempt until its line is
// written, and holds an open file and a transfer handle only while an
// attempt is running.
struct transfer {
  photo_entry photo;
  photo_body body;
  // In this order, so that the handle that uses the form goes first.
  mime_handle mime;
  easy_handle easy;
  std::string answer;
  bool answer_started = false;
  int attempts = 0;
  double first_start = 0;
  double due = 0;  // when the next attempt may start, while waiting
  photo_result last;  // what the last finished attempt came to
  char error_buffer[CURL_ERROR_SIZE] = {};
  // What the attempt sent, as libcurl's progress reports saw it: libcurl
  // clears its own counts before it starts a request over.
  curl_off_t most_uploaded = 0;
  curl_off_t upload_size = 0;
  body_sent sent;
  bool send_again_refused = false;
  bool on_http2 = false;  // the connection in use speaks HTTP/2
  connection_gate* gate = nullptr;
  // The attempt was not let open a connection; it never started.
  bool turned_away = false;
  // Between attempts only until the connection being opened is up.
  bool waits_for_connection = false;
};

std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* photo = static_cast<transfer*>(user);
  photo->answer.append(data, size * count);
  photo->answer_started = true;
  return size * count;
}

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* photo = static_cast<transfer*>(user);
  const std::size_t n = photo->body.read(buffer, size * count);
  if (n == photo_body::failed_read) return CURL_READFUNC_ABORT;
  photo->sent.started = true;
  photo->sent.whole = photo->sent.whole || photo->body.position() == photo->body.encoded_size();
  photo->sent.over_http1 = photo->sent.over_http1 || !photo->on_http2;
  return n;
}

// libcurl starts a request over, on its own and uncounted, when the
// connection it went out on ended with no byte of an answer: a kept-alive
// HTTP/1.1 connection the server closed, a reset, or an HTTP/2 stream the
// server refused (a GOAWAY below its stream id, REFUSED_STREAM). Measured on
// libcurl 7.88, all take one road: the request is sent again on another
// connection, and the body is rewound only once that one is up, so a new
// connection that then fails reports only its own failure. Only the refusal
// is safe to repeat, since the server processed none of the stream (RFC
// 9113, sections 6.8 and 8.7); libcurl comes to it without a failure of its
// own, while a broken connection leaves its failure in the error buffer
// first. So a start-over after the body went out counts as not sent only
// when every byte of it went over HTTP/2 and libcurl reported nothing.
void note_start_over(transfer& photo) {
  if (!photo.sent.started || photo.sent.started_over_after_sending) return;
  if (!photo.sent.over_http1 && photo.error_buffer[0] == '\0') {
    photo.sent = {};
    return;
  }
  photo.sent.started_over_after_sending = true;
}

// Before libcurl first sends a body it rewinds it, which is always fine. Any
// later rewind is a start-over: let through when the server refused the
// stream unprocessed, refused otherwise (the service may have the request,
// so whether to send it again belongs to the retry rules).
int seek_body(void* user, curl_off_t offset, int origin) {
  auto* photo = static_cast<transfer*>(user);
  if (origin == SEEK_SET && offset == 0 && photo->body.position() == 0) return CURL_SEEKFUNC_OK;
  note_start_over(*photo);
  if (!photo->sent.started_over_after_sending && origin == SEEK_SET && offset >= 0 &&
      photo->body.seek(static_cast<std::uint64_t>(offset))) {
    return CURL_SEEKFUNC_OK;
  }
  photo->send_again_refused = true;
  return CURL_SEEKFUNC_FAIL;
}

// A connection being opened for a request whose body already went out is a
// start-over too, and the only sign of one when that connection fails.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* photo = static_cast<transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    note_start_over(*photo);
    if (!photo->gate->may_open(photo)) {
      photo->turned_away = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The connection is up (new or reused), just before the request goes out.
int note_connected(void* user, char*, char*, int, int) {
  auto* photo = static_cast<transfer*>(user);
  photo->on_http2 = negotiated_http2(photo->easy.get());
  photo->gate->connected(photo, photo->on_http2);
  return CURL_PREREQFUNC_OK;
}

int note_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_size, curl_off_t uploaded) {
  auto* photo = static_cast<transfer*>(user);
  photo->most_uploaded = std::max(photo->most_uploaded, uploaded);
  photo->upload_size = std::max(photo->upload_size, upload_size);
  return 0;
}

// libcurl sends an upload a buffer at a time, 64 KiB unless told otherwise.
// A buffer that holds the whole request goes out in one pass: measured over
// HTTP/1.1 to a local server, 1,000 photos of 100 KB take 0.9 times the wall
// time they take with 64 KiB, and one of 48 MiB with 512 KiB 0.9 times too.
// The size follows the photo, so many small ones at once stay small.
long upload_buffer_for(std::uint64_t encoded_size) {
  constexpr std::uint64_t smallest = 16 * 1024, largest = 512 * 1024;
  // Room for the form's boundary and part headers as well.
  constexpr std::uint64_t form_overhead = 1024;
  return static_cast<long>(std::clamp(encoded_size + form_overhead, smallest, largest));
}

long milliseconds(double seconds) { return static_cast<long>(std::ceil(seconds * 1000.0)); }

class batch_loop {
 public:
  batch_loop(const batch_settings& settings, const std::vector<photo_entry>& photos, std::size_t skipped,
             signal_watch& signals)
      : settings_(settings),
        photos_(photos),
        gate_(settings.rate),
        random_(std::random_device{}()),
        signals_(signals) {
    outcome_.counts.skipped = skipped;
  }

  batch_outcome run() {
    multi_.reset(curl_multi_init());
    if (!multi_ || signals_.fd() == -1) {
      outcome_.setup_problem = "cannot set up the transfers (out of memory or descriptors)";
      return outcome_;
    }
    const long jobs = settings_.jobs;
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, jobs);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, jobs);
    // libcurl's own cap of streams per connection (100) would open a second
    // connection where the server allows more; the server's cap is the one.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, jobs);

    // A signal may have come while the photos were being listed.
    handle_signals();
    while (!finished()) {
      start_what_can_start();
      if (finished()) break;
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      collect_finished();
      draw_progress(false);
      if (finished()) break;
      wait_for_events();
      handle_signals();
    }
    // Photos never reached, held ready, or between attempts when the output
    // failed: none of them has a line.
    if (ready_) ++outcome_.counts.not_started;
    ready_.reset();
    outcome_.counts.not_started += waiting_.size();
    waiting_.clear();
    outcome_.counts.not_started += photos_.size() - next_photo_;
    outcome_.elapsed_seconds = now();
    outcome_.interrupted = signals_seen_ > 0;
    draw_progress(true);
    return outcome_;
  }

 private:
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count(); }

  bool stopping() const { return signals_seen_ > 0 || !outcome_.output_problem.empty(); }

  bool finished() const {
    if (!running_.empty()) return false;
    if (stopping()) return true;
    return waiting_.empty() && !ready_ && next_photo_ == photos_.size();
  }

  // While photos wait for a connection being opened, a new start would find
  // no room either.
  bool holding_starts() const {
    return connections_.opening() &&
           std::any_of(waiting_.begin(), waiting_.end(), [](const auto& photo) { return photo->waits_for_connection; });
  }

  void start_what_can_start() {
    while (!stopping() && !holding_starts() && running_.size() < static_cast<std::size_t>(settings_.jobs)) {
      if (!ready_) ready_ = next_ready();
      if (!ready_) return;
      const double at = now();
      if (gate_.next_start(at) > at) return;
      gate_.record_start(at);
      launch(std::move(ready_));
    }
  }

  // The next photo whose attempt can start now, its file open: a retry that
  // is due comes before a photo not yet tried. Photos that cannot be sent
  // get their line here.
  std::unique_ptr<transfer> next_ready() {
    while (!stopping()) {
      std::unique_ptr<transfer> photo = take_due_retry();
      if (!photo) {
        if (next_photo_ == photos_.size()) return nullptr;
        photo = std::make_unique<transfer>();
        photo->photo = photos_[next_photo_++];
        photo->first_start = now();
      }
      if (prepare(*photo)) return photo;
    }
    return nullptr;
  }

  std::unique_ptr<transfer> take_due_retry() {
    const double at = now();
    auto earliest = std::min_element(waiting_.begin(), waiting_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
    if (earliest != waiting_.end() && (*earliest)->waits_for_connection && connections_.opening()) return nullptr;
    if (earliest == waiting_.end() || (*earliest)->due > at) return nullptr;
    std::unique_ptr<transfer> photo = std::move(*earliest);
    waiting_.erase(earliest);
    return photo;
  }

  // Opens the photo's file for its next attempt, or writes its line.
  bool prepare(transfer& photo) {
    std::string problem = photo.photo.problem;
    if (problem.empty() && photo.body.open(photo.photo.path, problem)) {
      if (!settings_.max_encoded_bytes || photo.body.encoded_size() <= *settings_.max_encoded_bytes) return true;
      photo.body.close();
      photo_result& result = photo.last;
      result = {};
      result.status = photo_status::too_large;
      result.error = "its Base64 text of " + std::to_string(photo.body.encoded_size()) +
                     " bytes is longer than --max-encoded-bytes " + std::to_string(*settings_.max_encoded_bytes);
      finish(photo);
      return false;
    }
    photo_result& result = photo.last;
    result = {};
    result.status = photo_status::file_error;
    result.error = problem;
    finish(photo);
    return false;
  }

  void launch(std::unique_ptr<transfer> photo) {
    transfer& t = *photo;
    ++t.attempts;
    t.answer.clear();
    t.answer_started = false;
    t.error_buffer[0] = '\0';
    t.most_uploaded = 0;
    t.upload_size = 0;
    t.sent = {};
    t.send_again_refused = false;
    t.on_http2 = false;
    t.gate = &connections_;
    t.turned_away = false;
    t.waits_for_connection = false;
    if (!configure(t) || curl_multi_add_handle(multi_.get(), t.easy.get()) != CURLM_OK) {
      t.body.close();
      t.easy.reset();
      t.mime.reset();
      t.last = {};
      t.last.status = photo_status::transfer_error;
      t.last.curl_code = CURLE_FAILED_INIT;
      t.last.error = "cannot prepare the request: libcurl refused an option or ran out of memory";
      finish(t);
      return;
    }
    running_.push_back(std::move(photo));
  }

  bool configure(transfer& t) {
    t.easy.reset(curl_easy_init());
    if (!t.easy) return false;
    t.mime.reset(curl_mime_init(t.easy.get()));
    if (!t.mime) return false;
    curl_mimepart* part = curl_mime_addpart(t.mime.get());
    if (part == nullptr || curl_mime_name(part, "image") != CURLE_OK ||
        curl_mime_data_cb(part, static_cast<curl_off_t>(t.body.encoded_size()), read_body, seek_body, nullptr,
                          &t) != CURLE_OK) {
      return false;
    }
    CURL* easy = t.easy.get();
    // Each option matters to what goes out or how it is sent; one that did
    // not take would send a different request.
    return curl_easy_setopt(easy, CURLOPT_URL, settings_.url.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime.get()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_answer) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PRIVATE, &t) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, note_progress) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, note_connected) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
           // Without it, transfers started together each open a connection
           // before the first learns that the server multiplexes.
           curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(settings_.connect_timeout)) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, milliseconds(settings_.timeout)) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_for(t.body.encoded_size())) == CURLE_OK;
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = std::find_if(running_.begin(), running_.end(),
                                [&](const auto& photo) { return photo->easy.get() == message->easy_handle; });
      if (found == running_.end()) continue;
      std::unique_ptr<transfer> photo = std::move(*found);
      running_.erase(found);
      end_attempt(std::move(photo), message->data.result);
    }
  }

  // What the attempt that just ended came to, read from its handle before
  // the handle goes.
  attempt_outcome read_outcome(transfer& t, CURLcode code) {
    attempt_outcome outcome;
    outcome.curl_code = code;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &outcome.http_status);
    // A "100 Continue" is not the service's answer.
    if (outcome.http_status < 200) outcome.http_status = 0;
    curl_off_t uploaded = 0, upload_size = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_size);
    uploaded = std::max(uploaded, t.most_uploaded);
    upload_size = std::max(upload_size, t.upload_size);
    outcome.request_sent_in_full = upload_size > 0 && uploaded >= upload_size;
    outcome.sent_before_starting_over = t.sent.started_over_after_sending;
    if (t.sent.started_over_after_sending) {
      // libcurl's counts are those of the last connection. The progress
      // reports may have missed the last bytes going out; a body handed out
      // whole counts as sent, since the service may then have it all.
      outcome.request_sent_in_full = outcome.request_sent_in_full || t.sent.whole;
    }
    if (t.send_again_refused) {
      // What libcurl met before it tried to start over.
      outcome.curl_code = outcome.request_sent_in_full ? CURLE_GOT_NOTHING : CURLE_SEND_ERROR;
    }
    // A server may send its whole answer before it has read the whole upload
    // and then end the stream (RFC 9113, section 8.1, which says the answer
    // stands); libcurl reports that end as a stream error.
    curl_off_t answer_size = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer_size);
    if (code == CURLE_HTTP2_STREAM && outcome.http_status != 0 && answer_size >= 0 &&
        static_cast<std::uint64_t>(answer_size) == t.answer.size()) {
      outcome.curl_code = CURLE_OK;
    }
    curl_header* header = nullptr;
    if (outcome.http_status != 0 &&
        curl_easy_header(t.easy.get(), "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      outcome.retry_after = parse_retry_after(header->value, std::time(nullptr));
    }
    return outcome;
  }

  void release_attempt(transfer& t) {
    connections_.ended(&t);
    curl_multi_remove_handle(multi_.get(), t.easy.get());
    t.easy.reset();
    t.mime.reset();
    t.body.close();
  }

  void end_attempt(std::unique_ptr<transfer> photo, CURLcode code) {
    transfer& t = *photo;
    if (t.turned_away && code != CURLE_OK && !t.sent.started_over_after_sending) {
      wait_for_connection(std::move(photo));
      return;
    }
    const attempt_outcome outcome = read_outcome(t, code);
    code = static_cast<CURLcode>(outcome.curl_code);
    const std::string body_problem = t.body.problem();
    std::string curl_message = t.error_buffer;
    const char* went_out = "the request went out on a kept-alive connection that closed without an answer";
    if (t.send_again_refused) {
      curl_message = went_out + std::string("; it was not sent again");
    } else if (t.sent.started_over_after_sending) {
      curl_message += (curl_message.empty() ? "" : "; before that, ") + std::string(went_out);
    }
    release_attempt(t);

    photo_result& result = t.last;
    result = {};
    result.http_status = outcome.http_status;
    result.curl_code = code;
    result.has_answer = outcome.http_status != 0 || t.answer_started;
    result.answer = std::move(t.answer);
    t.answer.clear();

    if (code == CURLE_ABORTED_BY_CALLBACK && !body_problem.empty()) {
      result.status = photo_status::file_error;
      result.error = body_problem;
      finish(t);
      return;
    }
    if (code == CURLE_OK && outcome.http_status >= 200 && outcome.http_status < 300) {
      result.status = photo_status::ok;
      finish(t);
      return;
    }
    if (code == CURLE_OK) {
      result.status = photo_status::http_error;
      result.error = "the service answered with HTTP status " + std::to_string(outcome.http_status);
    } else {
      result.status = photo_status::transfer_error;
      result.error = curl_easy_strerror(code);
      if (!curl_message.empty()) result.error += ": " + curl_message;
    }

    const retry_decision decision =
        decide_retry(outcome, t.attempts, settings_.retry, std::uniform_real_distribution<double>(0.0, 1.0)(random_));
    if (decision.retry_after_too_long) {
      result.error += "; not retried: the server asked to wait " +
                      std::to_string(static_cast<long long>(*outcome.retry_after)) + " s";
    }
    if (decision.retry && !stopping()) {
      t.due = now() + decision.wait;
      waiting_.push_back(std::move(photo));
      return;
    }
    finish(t);
  }

  // An attempt the gate turned away never started: it is not counted, and the
  // photo starts again, its last result unchanged, once the connection being
  // opened is up.
  void wait_for_connection(std::unique_ptr<transfer> photo) {
    transfer& t = *photo;
    release_attempt(t);
    --t.attempts;
    if (stopping()) {
      if (signals_seen_ > 0 && t.attempts > 0) {
        t.last.error += "; not retried: interrupted";
        finish(t);
      } else {
        ++outcome_.counts.not_started;
      }
      return;
    }
    t.waits_for_connection = true;
    t.due = now();
    waiting_.push_back(std::move(photo));
  }

  // Writes the photo's line from its last result.
  void finish(transfer& t) {
    photo_result& result = t.last;
    result.path = t.photo.path;
    result.attempts = t.attempts;
    result.ms = static_cast<std::int64_t>(std::llround((now() - t.first_start) * 1000.0));
    result.error = without_token(result.error, settings_.token);
    outcome_.counts.add(result.status);
    if (outcome_.output_problem.empty()) {
      // On a shared screen the line would otherwise continue the progress
      // text; the next update draws it again below.
      if (settings_.lines_on_progress_terminal && progress_drawn_) clear_progress();
      std::string problem;
      if (!write_whole(settings_.output_fd, result_line(result), problem)) {
        outcome_.output_problem = "cannot write to standard output: " + problem;
        abort_running(false);
      }
    }
    result = {};
  }

  // Ends every running attempt now; `with_lines` writes an "interrupted"
  // line for each, otherwise they count as not started.
  void abort_running(bool with_lines) {
    std::list<std::unique_ptr<transfer>> aborted;
    aborted.swap(running_);
    for (auto& photo : aborted) {
      transfer& t = *photo;
      long http_status = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &http_status);
      release_attempt(t);
      if (!with_lines) {
        // No line will tell what became of it.
        ++outcome_.counts.not_started;
        continue;
      }
      photo_result& result = t.last;
      result = {};
      result.status = photo_status::interrupted;
      result.curl_code = CURLE_ABORTED_BY_CALLBACK;
      result.http_status = http_status;
      result.has_answer = http_status != 0 || t.answer_started;
      result.answer = std::move(t.answer);
      result.error = "interrupted by a second signal before the transfer finished";
      finish(t);
    }
  }

  void handle_signals() {
    const int arrived = signals_.take_arrived();
    if (arrived == 0) return;
    const bool first = signals_seen_ == 0;
    signals_seen_ += arrived;
    if (first) {
      // Photos between attempts are not running: their last attempt stands.
      std::list<std::unique_ptr<transfer>> stopped;
      stopped.swap(waiting_);
      if (ready_ && ready_->attempts > 0) stopped.push_back(std::move(ready_));
      for (auto& photo : stopped) {
        photo->body.close();
        if (photo->attempts == 0) {
          // Turned away before its first attempt could start.
          ++outcome_.counts.not_started;
          continue;
        }
        photo->last.error += "; not retried: interrupted";
        finish(*photo);
      }
    }
    if (signals_seen_ >= 2) abort_running(true);
  }

  // Sleeps until libcurl has work, a signal arrives, or the next start or
  // progress update is due.
  void wait_for_events() {
    double wake = now() + 1.0;
    if (settings_.show_progress) wake = std::min(wake, last_progress_ + 0.25);
    if (!stopping() && !holding_starts()) {
      for (const auto& photo : waiting_) wake = std::min(wake, photo->due);
      if (running_.size() < static_cast<std::size_t>(settings_.jobs) && (ready_ || next_photo_ < photos_.size())) {
        wake = std::min(wake, gate_.next_start(now()));
      }
    }
    const int timeout_ms = static_cast<int>(std::clamp(std::ceil((wake - now()) * 1000.0), 0.0, 1000.0));
    curl_waitfd extra{signals_.fd(), CURL_WAIT_POLLIN, 0};
    int ready_fds = 0;
    curl_multi_poll(multi_.get(), &extra, 1, timeout_ms, &ready_fds);
  }

  void draw_progress(bool last) {
    if (!settings_.show_progress) return;
    const double at = now();
    if (last) {
      clear_progress();
      return;
    }
    if (at - last_progress_ < 0.1) return;
    last_progress_ = at;
    std::string ignored;
    write_whole(settings_.progress_fd,
                "\r\x1b[Korv-plate-batch: " + progress_text(outcome_.counts, photos_.size(), at), ignored);
    progress_drawn_ = true;
  }

  void clear_progress() {
    std::string ignored;
    if (progress_drawn_) write_whole(settings_.progress_fd, "\r\x1b[K", ignored);
    progress_drawn_ = false;
    last_progress_ = -1.0;
  }

  const batch_settings& settings_;
  const std::vector<photo_entry>& photos_;
  std::size_t next_photo_ = 0;
  rate_gate gate_;
  std::mt19937_64 random_;
  signal_watch& signals_;
  multi_handle multi_;
  std::list<std::unique_ptr<transfer>> running_;
  std::list<std::unique_ptr<transfer>> waiting_;
  std::unique_ptr<transfer> ready_;
  connection_gate connections_;
  int signals_seen_ = 0;
  double last_progress_ = -1.0;
  bool progress_drawn_ = false;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  batch_outcome outcome_;
};

}  // namespace

batch_outcome run_batch(const batch_settings& settings, const std::vector<photo_entry>& photos, std::size_t skipped,
                        signal_watch& signals) {
  return batch_loop(settings, photos, skipped, signals).run();
}
