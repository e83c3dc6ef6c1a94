#include "token/easy_token_fetch.h"

#include "token/token_transfer.h"

namespace orv::detail {

fetched_token fetch_token_with_easy(const http_request& request, const transfer_options& options) {
  fetched_token result{{}, std::chrono::system_clock::now()};
  token_transfer transfer;
  if (!transfer.set_up(request, options, nullptr)) {
    result.fetch = {std::nullopt, "cannot prepare the token request (out of memory)"};
    return result;
  }
  // The lifetime counts from before the request went out, so that a slow
  // answer shortens the token's life here rather than stretching it.
  result.sent_at = std::chrono::system_clock::now();
  result.fetch = transfer.outcome(curl_easy_perform(transfer.handle()));
  return result;
}

}  // namespace orv::detail
