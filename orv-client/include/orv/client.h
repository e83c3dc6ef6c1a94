#pragma once

// Plate recognition from a C++ program: photos go to the service over kept
// connections, several at a time, with retries, a rate limit and time-outs,
// and each comes back as one plate_result. No call throws (allocation
// failure aside): results and problems are values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// What became of one photo, all its attempts taken together.
enum class photo_status {
  ok,              // the service answered with a 2xx status
  http_error,      // the service answered with another status
  transfer_error,  // no complete answer: connection, TLS, time-out, ...
  file_error,      // the photo could not be read
  too_large,       // its Base64 text is longer than max_encoded_bytes
  interrupted,     // cancelled before it finished
  // A 2xx answer whose body reports an error (client_options::answer_error_members).
  answer_error,
};

// "ok", "http_error", ... as the batch tool writes them.
const char* status_name(photo_status status);

struct plate_result {
  photo_status status = photo_status::interrupted;
  long http_status = 0;   // of the last attempt; 0 when no status line arrived
  int curl_code = 0;      // libcurl's result of the last attempt
  int attempts = 0;       // 0 for a photo that was never sent
  std::chrono::milliseconds elapsed{0};  // from its first attempt to its result
  std::string answer;     // the last attempt's body, its exact bytes
  std::string error;      // one line, never a secret; empty for ok
  bool has_answer = false;  // a status line or a byte of body arrived
};

// How a client proves who it is to the token endpoint (RFC 6749 2.3.1):
// HTTP Basic over its form-urlencoded id and secret, which every server must
// take, or client_id and client_secret in the request body.
enum class client_authentication { basic, body };

struct client_options {
  std::string host;          // the service's host, with an optional port
  // A fixed access token, sent as it is and never renewed; a secret, never
  // shown in a result. When it is empty, tokens are obtained from the client
  // credentials below and renewed before they expire.
  std::string access_token;
  std::string client_id;
  std::string client_secret;  // a secret: never shown in a result, never in a URL
  client_authentication client_auth = client_authentication::basic;
  // A directory of the on-disk token cache that orv-plate, orv-plate-batch
  // and orv-token share (see README): a token found there is used first, and
  // each new one is written back. Empty for none. Used only with client
  // credentials.
  std::string token_cache;
  std::string ca_bundle;     // a PEM file of CAs that replaces the system's; empty for the system's
  int jobs = 4;              // photos in flight at once, 1 to 256
  double rate = 0;           // attempts started per second at most; 0 for no limit
  int retries = 3;           // attempts allowed after the first, 0 to 100
  bool retry_all = false;    // also retry what the service may have done
  bool retry_budget = true;  // one allowance of retries shared by every photo (see README)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds attempt_timeout{60'000};
  std::optional<std::uint64_t> max_encoded_bytes;  // refuse photos whose text is longer
  // Photos submitted and not yet ended, at most, 1 to 1,000,000: a submit
  // waits while that many are pending (a try_submit returns at once
  // instead), so that a fast producer does not fill memory.
  int max_pending = 4096;
  // A 2xx answer that is a JSON object with one of these members at its top
  // level, valued other than null, false, 0 or "", ends its photo
  // answer_error: the service did the work and says it failed. Empty: every
  // 2xx answer is ok.
  std::vector<std::string> answer_error_members{"error_code", "error"};
  // Such members' values (a string's characters, a number as written) that
  // say the work may succeed later, a quota that is spent say: those photos
  // are retried as an HTTP 429 is.
  std::vector<std::string> retry_answer_errors;
  // Asked once more before each attempt the jobs and the rate would start,
  // retries included, for a limit the client cannot know (a quota shared
  // with other processes): true lets the attempt start now, and the hook
  // counts it as started; false holds every start until `ask_again_in`
  // has passed (at most a second is waited), when it is asked again.
  // Called on the client's worker thread: it must not block and must not
  // call the client. Empty, the default, changes nothing.
  std::function<bool(std::chrono::milliseconds& ask_again_in)> start_permit;

  // With client credentials, while the token endpoint fails in a way that
  // may pass (no connection, a time-out, HTTP 5xx or 429) and no valid token
  // is left, photos wait for a token instead of failing, and token requests
  // back off (at random within windows that double from 1 s to 60 s, never
  // sooner than a Retry-After asks): one request at a time, however many
  // photos wait. The photos waiting end in transfer_error once the endpoint
  // has failed for token_wait, from 0 (at the first failure) to 1,000,000 s;
  // nothing waits for as long as the client lives. A refusal of the
  // credentials ends them at once.
  std::optional<std::chrono::milliseconds> token_wait = std::chrono::minutes(10);
  // Told on the client's thread when photos begin to wait for a token
  // (`waiting` true, `problem` the endpoint's failure, one line without a
  // secret) and once more when a token comes again (`waiting` false), so that
  // a program can say so; empty for no word. It must not block.
  std::function<void(bool waiting, const std::string& problem)> on_token_wait;
  // A service may quote the request back in its answer, the access token in
  // the URL's query with it. With this set, the token that was sent is
  // replaced by "*****" in plate_result::answer wherever it shows (as sent,
  // percent-encoded, with '+' read as a space, or escaped in a JSON
  // string), as it always is in `error`; the rest of the answer stays byte
  // for byte. Off by default: the answer is then its exact bytes.
  bool conceal_token_in_answers = false;

  // ORV_HOST, ORV_ACCESS_TOKEN and ORV_CA_BUNDLE, checked as the tools check
  // them, with the other members at their defaults; on a problem nothing,
  // and `problem` says which variable is at fault (never quoting a secret).
  // When ORV_ACCESS_TOKEN is unset, the client credentials come from
  // ORV_CLIENT_ID, ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE and
  // ORV_CLIENT_AUTH, and token_cache from ORV_TOKEN_CACHE (by default
  // $XDG_CACHE_HOME/orv, else ~/.cache/orv), as the tools read them.
  static std::optional<client_options> from_environment(std::string& problem);

  // Why these options cannot make a client, or the empty text.
  std::string problem() const;
};

// Sends photos on a worker thread of its own, which owns every connection;
// every member may be called from any thread at once. Destroying the client
// cancels what is pending and waits for it: every future gets its result
// and every callback runs exactly once.
//
// Callbacks run on the worker thread, never inside a submit: they must not
// block, and must not call recognize_file or recognize_bytes (those return
// transfer_error at once when called there). A submit from a callback never
// waits for max_pending. After wind_down(), and once the client is being
// destroyed, a submit with a callback takes nothing: it returns false at
// once and its callback is never called, so that a callback that submits
// again (a photo retried by the program, a queue kept full) is called no
// more often than the photos pending then, and the destructor returns. A
// callback may destroy its own client: the
// destructor then returns at once, the photos still pending end interrupted
// (their callbacks run, once each, after the one that destroyed it returns)
// and the worker thread ends by itself; nothing may touch the client after.
//
// A client works in the process that made it. In a child after fork(),
// every photo submitted ends at once in transfer_error ("the client was made
// in another process ..."), nothing is sent, and destroying the client there
// frees nothing: make a new client in the child.
class plate_client {
 public:
  using callback = std::function<void(plate_result)>;

  explicit plate_client(const client_options& options);
  ~plate_client();
  plate_client(const plate_client&) = delete;
  plate_client& operator=(const plate_client&) = delete;

  // Empty when the client can send; else why not (invalid options, no
  // thread), and every photo then ends at once in transfer_error with it.
  const std::string& problem() const;

  plate_result recognize_file(const std::string& path);
  // The bytes are read in place while the call blocks.
  plate_result recognize_bytes(std::string_view bytes);

  // A submit with a callback returns true when it took the photo, whose
  // callback then runs exactly once, and false when it took nothing: after
  // wind_down() or once the client is being destroyed (see above). Then
  // `done` is never called, and bytes handed over are left to the caller.
  std::future<plate_result> submit_file(const std::string& path);
  bool submit_file(const std::string& path, callback done);
  // A view's bytes must stay alive and unchanged until its result arrives;
  // the std::string overloads take the bytes over instead.
  std::future<plate_result> submit_bytes(std::string_view bytes);
  bool submit_bytes(std::string_view bytes, callback done);
  std::future<plate_result> submit_bytes(std::string&& bytes);
  bool submit_bytes(std::string&& bytes, callback done);
  // A photo file the caller opened (for reading; O_NONBLOCK keeps a FIFO
  // from blocking it), handed over: the client owns `fd` from the call on
  // and closes it once the photo has ended (or at once, when a submit with a
  // callback takes nothing). For a caller that must send the
  // very file it looked at, not whatever its path names by the time it is
  // sent (a folder others write to). The file is read from its start; its
  // kind and size are taken once per attempt by fstat(2), so that nothing
  // but a regular file is sent and no more is read than that size: one
  // found shorter or longer meanwhile ends in file_error.
  std::future<plate_result> submit_open_file(int fd);
  bool submit_open_file(int fd, callback done);
  // The file `name` in the directory open at `directory_fd`, which stays
  // the caller's and must stay open until the result: opened there when
  // the photo starts (as submit_file opens its path then), so that the
  // file sent is the one in that directory, whatever happens meanwhile to
  // the paths that lead to it. A symbolic link under `name` ends in
  // file_error unless `follow_link`.
  std::future<plate_result> submit_file_at(int directory_fd, const std::string& name, bool follow_link);
  bool submit_file_at(int directory_fd, const std::string& name, bool follow_link, callback done);

  // As the submits above, but when max_pending photos are pending they
  // return at once without taking the photo: nothing (no future), or false,
  // and then `done` is never called and bytes handed over are left to the
  // caller. With a callback they return false after wind_down() too.
  std::optional<std::future<plate_result>> try_submit_file(const std::string& path);
  bool try_submit_file(const std::string& path, callback done);
  std::optional<std::future<plate_result>> try_submit_bytes(std::string_view bytes);
  bool try_submit_bytes(std::string_view bytes, callback done);
  std::optional<std::future<plate_result>> try_submit_bytes(std::string&& bytes);
  bool try_submit_bytes(std::string&& bytes, callback done);

  // Starts nothing new, for good: photos not yet sent, and photos submitted
  // from now on for a future, end interrupted with 0 attempts (a submit
  // with a callback takes nothing); photos waiting for a retry end with
  // their last attempt's result; photos in flight finish as usual but are
  // not retried. Safe from a signal handler.
  void wind_down();

  // Ends what is running and what waits: every photo submitted before the
  // call and not yet finished ends interrupted. Photos submitted later are
  // sent as usual. Safe from a signal handler.
  void cancel();

 private:
  struct engine;
  std::unique_ptr<engine> engine_;
};

}  // namespace orv
