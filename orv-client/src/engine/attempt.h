#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "engine/connection_gate.h"
#include "engine/photo_body.h"
#include "engine/retry_policy.h"
#include "support/curl_handles.h"

namespace orv::detail {

// What every attempt of a client is sent with.
struct attempt_settings {
  std::string url;        // the endpoint, access token included
  std::string ca_bundle;  // replaces the system's CAs; empty for the system's
  long connect_timeout_ms = 10'000;
  long timeout_ms = 60'000;
};

// One request for one photo: the transfer handle, its form and callbacks,
// and what they saw. It lives from set-up until its outcome has been read,
// and sends from a body its owner keeps open for that time.
class attempt {
 public:
  attempt() = default;
  attempt(const attempt&) = delete;
  attempt& operator=(const attempt&) = delete;

  // Sets up the request for `body`, with `owner` as the handle's private
  // pointer and `gate` deciding whether it may open a connection; false when
  // libcurl refused an option or ran out of memory.
  bool set_up(const attempt_settings& settings, photo_body& body, void* owner, connection_gate& gate);

  CURL* handle() const { return easy_.get(); }

  // What the attempt came to, read from its handle once libcurl reported
  // `code` for it.
  attempt_outcome outcome(CURLcode code);

  // libcurl's words for how it failed, or ours where libcurl's would mislead.
  std::string curl_message() const;

  // The gate did not let it open a connection: it never started, and is
  // not to be counted as an attempt.
  bool turned_away() const { return turned_away_ && !sent_.started_over_after_sending; }

  std::string& answer() { return answer_; }
  bool answer_started() const { return answer_started_; }
  long http_status_so_far() const;

 private:
  static std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user);
  static int seek_body(void* user, curl_off_t offset, int origin);
  static int note_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_size, curl_off_t uploaded);
  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int note_connected(void* user, char*, char*, int, int);
  void note_start_over();

  // What of the body left through read_body, on every connection libcurl
  // used for this attempt. libcurl's own counts start again from 0 when it
  // starts a request over; these do not, except after a start-over the
  // server asked for without having processed anything.
  struct body_sent {
    bool started = false;     // libcurl asked for some of it
    bool whole = false;       // all of it was handed out
    bool over_http1 = false;  // some left on a connection that was not HTTP/2
    // libcurl began the request again, on its own, after some had left.
    bool started_over_after_sending = false;
  };

  photo_body* body_ = nullptr;
  connection_gate* gate_ = nullptr;
  // In this order, so that the handle that uses the form goes first.
  mime_handle mime_;
  easy_handle easy_;
  std::string answer_;
  bool answer_started_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // What the attempt sent, as libcurl's progress reports saw it: libcurl
  // clears its own counts before it starts a request over.
  curl_off_t most_uploaded_ = 0;
  curl_off_t upload_size_ = 0;
  body_sent sent_;
  bool send_again_refused_ = false;
  bool on_http2_ = false;  // the connection in use speaks HTTP/2
  bool turned_away_ = false;
};

}  // namespace orv::detail
