#pragma once

#include <chrono>
#include <string>

#include "token/token_request.h"
#include "token/token_answer.h"

namespace orv::detail {

// A token fetched, with the wall-clock time the request started, which the
// on-disk cache needs (processes share only that clock).
struct fetched_token {
  token_answer fetch;
  std::chrono::system_clock::time_point sent_at;
};

// Sends `request` in one blocking easy transfer and reads the answer with
// read_token_answer. A failed transfer is a problem in libcurl's words with
// its code; no problem holds a secret of `request`.
fetched_token fetch_token_with_easy(const http_request& request, const transfer_options& options);

}  // namespace orv::detail
