/*
 * Runs one token request over libcurl, from the prepared handle to a parsed answer. set_up() must
 * come first: it stores the request and points the handle at this object. During the transfer
 * keep_answer() gathers the body in answer_. Once it has ended, outcome() turns the result code,
 * HTTP status and body into a grant or a problem.
 */
#include "token/token_transfer.h"

#include <cmath>
#include <ctime>

#include "support/retry_after.h"
#include "support/retry_class.h"
#include "token/token_answer.h"

namespace orv::detail {
namespace {

// An answer to a token request is a few hundred bytes; a longer one is not
// kept in memory whole.
constexpr std::size_t longest_answer = 64 * 1024;

token_answer failed(std::string problem) { return {std::nullopt, std::move(problem)}; }

}  // namespace

std::size_t token_transfer::keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  std::string& kept = static_cast<token_transfer*>(user)->answer_;
  const std::size_t length = size * count;
  // Checked before appending, so answer_ never exceeds 65536 bytes: with 65000 kept, a chunk of
  // 1000 is refused. Returning less than `length` makes libcurl end the transfer with
  // CURLE_WRITE_ERROR, which outcome() reports as too long an answer.
  if (kept.size() + length > longest_answer) return 0;
  kept.append(data, length);
  return length;
}

bool token_transfer::set_up(http_request request, const transfer_options& options, void* owner) {
  request_ = std::move(request);
  easy_.reset(curl_easy_init());
  if (!easy_) return false;
  CURL* easy = easy_.get();
  return prepare_transfer(easy, request_, options, headers_) &&
         curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_answer) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_details_) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PRIVATE, owner) == CURLE_OK;
}

token_answer token_transfer::outcome(CURLcode code) const {
  if (code == CURLE_WRITE_ERROR) return failed("the token endpoint's answer is longer than 64 KiB");
  if (code != CURLE_OK) {
    // The buffer stays empty when libcurl has no details to give; the code's generic text then
    // stands in.
    const std::string said = error_details_[0] != '\0' ? error_details_ : curl_easy_strerror(code);
    // libcurl's words quote neither headers nor body today; its buffer is
    // cut all the same, so what it says is redacted like the endpoint's.
    token_answer answer = failed("cannot obtain a token from " + request_.url + ": " + request_.secrets.apply(said) +
                                 " (code " + std::to_string(static_cast<int>(code)) + ")");
    answer.transient = class_of_transfer_failure(code) == failure_class::transient;
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
  token_answer answer = read_token_answer(status, answer_, request_.secrets);
  curl_header* header = nullptr;
  if (answer.transient &&
      curl_easy_header(easy_.get(), "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    // The wall clock is passed because Retry-After may hold a date instead of a number of seconds.
    if (const std::optional<double> wait = parse_retry_after(header->value, std::time(nullptr))) {
      // Rounding up avoids retrying early, and the cap, applied first, keeps the cast in range:
      // 2.5 gives 3 seconds, 5e9 gives 1000000.
      answer.retry_after = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::min(*wait, 1e6))));
    }
  }
  return answer;
}

}  // namespace orv::detail
