#include "engine/attempt.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "support/ca_bundle_option.h"
#include "support/retry_after.h"
#include "support/tls_protocol.h"

namespace orv::detail {

namespace {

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

}  // namespace

std::size_t attempt::collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<attempt*>(user);
  self->answer_.append(data, size * count);
  self->answer_started_ = true;
  return size * count;
}

std::size_t attempt::read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<attempt*>(user);
  const std::size_t n = self->body_->read(buffer, size * count);
  if (n == photo_body::failed_read) return CURL_READFUNC_ABORT;
  self->sent_.started = true;
  self->sent_.whole = self->sent_.whole || self->body_->position() == self->body_->encoded_size();
  self->sent_.over_http1 = self->sent_.over_http1 || !self->on_http2_;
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
void attempt::note_start_over() {
  if (!sent_.started || sent_.started_over_after_sending) return;
  if (!sent_.over_http1 && error_buffer_[0] == '\0') {
    sent_ = {};
    return;
  }
  sent_.started_over_after_sending = true;
}

// Before libcurl first sends a body it rewinds it, which is always fine. Any
// later rewind is a start-over: let through when the server refused the
// stream unprocessed, refused otherwise (the service may have the request,
// so whether to send it again belongs to the retry rules).
int attempt::seek_body(void* user, curl_off_t offset, int origin) {
  auto* self = static_cast<attempt*>(user);
  if (origin == SEEK_SET && offset == 0 && self->body_->position() == 0) return CURL_SEEKFUNC_OK;
  self->note_start_over();
  if (!self->sent_.started_over_after_sending && origin == SEEK_SET && offset >= 0 &&
      self->body_->seek(static_cast<std::uint64_t>(offset))) {
    return CURL_SEEKFUNC_OK;
  }
  self->send_again_refused_ = true;
  return CURL_SEEKFUNC_FAIL;
}

// A connection being opened for a request whose body already went out is a
// start-over too, and the only sign of one when that connection fails.
curl_socket_t attempt::open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<attempt*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    self->note_start_over();
    if (!self->gate_->may_open(self)) {
      self->turned_away_ = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The connection is up (new or reused), just before the request goes out.
int attempt::note_connected(void* user, char*, char*, int, int) {
  auto* self = static_cast<attempt*>(user);
  self->on_http2_ = negotiated_http2(self->easy_.get());
  self->gate_->connected(self, self->on_http2_);
  return CURL_PREREQFUNC_OK;
}

int attempt::note_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_size, curl_off_t uploaded) {
  auto* self = static_cast<attempt*>(user);
  self->most_uploaded_ = std::max(self->most_uploaded_, uploaded);
  self->upload_size_ = std::max(self->upload_size_, upload_size);
  return 0;
}

bool attempt::set_up(const attempt_settings& settings, photo_body& body, void* owner, connection_gate& gate) {
  body_ = &body;
  gate_ = &gate;
  easy_.reset(curl_easy_init());
  if (!easy_) return false;
  mime_.reset(curl_mime_init(easy_.get()));
  if (!mime_) return false;
  curl_mimepart* part = curl_mime_addpart(mime_.get());
  if (part == nullptr || curl_mime_name(part, "image") != CURLE_OK ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(body.encoded_size()), read_body, seek_body, nullptr, this) !=
          CURLE_OK) {
    return false;
  }
  CURL* easy = easy_.get();
  if (!use_ca_bundle(easy, settings.ca_bundle)) return false;
  // Each option matters to what goes out or how it is sent; one that did
  // not take would send a different request.
  return curl_easy_setopt(easy, CURLOPT_URL, settings.url.c_str()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_.get()) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect_answer) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PRIVATE, owner) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, note_progress) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, note_connected) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PREREQDATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
         // Without it, transfers started together each open a connection
         // before the first learns that the server multiplexes.
         curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connect_timeout_ms) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, settings.timeout_ms) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_for(body.encoded_size())) == CURLE_OK;
}

long attempt::http_status_so_far() const {
  long http_status = 0;
  if (easy_) curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &http_status);
  return http_status;
}

attempt_outcome attempt::outcome(CURLcode code) {
  CURL* easy = easy_.get();
  attempt_outcome outcome;
  outcome.curl_code = code;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.http_status);
  // A "100 Continue" is not the service's answer.
  if (outcome.http_status < 200) outcome.http_status = 0;
  curl_off_t uploaded = 0, upload_size = -1;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &upload_size);
  uploaded = std::max(uploaded, most_uploaded_);
  upload_size = std::max(upload_size, upload_size_);
  outcome.request_sent_in_full = upload_size > 0 && uploaded >= upload_size;
  outcome.sent_before_starting_over = sent_.started_over_after_sending;
  if (sent_.started_over_after_sending) {
    // libcurl's counts are those of the last connection. The progress
    // reports may have missed the last bytes going out; a body handed out
    // whole counts as sent, since the service may then have it all.
    outcome.request_sent_in_full = outcome.request_sent_in_full || sent_.whole;
  }
  if (send_again_refused_) {
    // What libcurl met before it tried to start over.
    outcome.curl_code = outcome.request_sent_in_full ? CURLE_GOT_NOTHING : CURLE_SEND_ERROR;
  }
  // A server may send its whole answer before it has read the whole upload
  // and then end the stream (RFC 9113, section 8.1, which says the answer
  // stands); libcurl reports that end as a stream error.
  curl_off_t answer_size = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &answer_size);
  if (code == CURLE_HTTP2_STREAM && outcome.http_status != 0 && answer_size >= 0 &&
      static_cast<std::uint64_t>(answer_size) == answer_.size()) {
    outcome.curl_code = CURLE_OK;
  }
  curl_header* header = nullptr;
  if (outcome.http_status != 0 &&
      curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    outcome.retry_after = parse_retry_after(header->value, std::time(nullptr));
  }
  return outcome;
}

std::string attempt::curl_message() const {
  const std::string went_out = "the request went out on a kept-alive connection that closed without an answer";
  if (send_again_refused_) return went_out + "; it was not sent again";
  const std::string message = error_buffer_;
  if (!sent_.started_over_after_sending) return message;
  return message + (message.empty() ? "" : "; before that, ") + went_out;
}

}  // namespace orv::detail
