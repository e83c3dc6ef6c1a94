#include "easy_token_fetch.h"

#include <memory>

#include "token_answer.h"

namespace orv::detail {
namespace {

// An answer to a token request is a few hundred bytes; a longer one is not
// kept in memory whole.
constexpr std::size_t longest_answer = 64 * 1024;

struct easy_cleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* answer) {
  auto& kept = *static_cast<std::string*>(answer);
  const std::size_t length = size * count;
  if (kept.size() + length > longest_answer) return 0;
  kept.append(data, length);
  return length;
}

token_fetch failed(std::string problem) { return {std::nullopt, std::move(problem)}; }

}  // namespace

fetched_token fetch_token_with_easy(const http_request& request, const transfer_options& options,
                                    std::string_view client_secret) {
  fetched_token result{{}, std::chrono::system_clock::now()};
  const std::unique_ptr<CURL, easy_cleanup> handle(curl_easy_init());
  header_list headers;
  std::string answer;
  char error_details[CURL_ERROR_SIZE] = {};
  if (!handle || !prepare_transfer(handle.get(), request, options, headers) ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, keep_answer) != CURLE_OK ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer) != CURLE_OK ||
      curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_details) != CURLE_OK) {
    result.fetch = failed("cannot prepare the token request (out of memory)");
    return result;
  }
  // The lifetime counts from before the request went out, so that a slow
  // answer shortens the token's life here rather than stretching it.
  result.sent_at = std::chrono::system_clock::now();
  const CURLcode code = curl_easy_perform(handle.get());
  if (code == CURLE_WRITE_ERROR) {
    result.fetch = failed("the token endpoint's answer is longer than 64 KiB");
    return result;
  }
  if (code != CURLE_OK) {
    const std::string said = error_details[0] != '\0' ? error_details : curl_easy_strerror(code);
    // libcurl's words never hold the secret: it is in a header or the body,
    // which its messages do not quote.
    result.fetch = failed("cannot obtain a token from " + request.url + ": " + said + " (code " +
                          std::to_string(static_cast<int>(code)) + ")");
    return result;
  }
  long status = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
  token_answer read = read_token_answer(status, answer, client_secret);
  result.fetch = {std::move(read.grant), std::move(read.problem)};
  return result;
}

}  // namespace orv::detail
