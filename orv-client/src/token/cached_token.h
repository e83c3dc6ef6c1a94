#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "token/client_credentials.h"
#include "token/easy_token_fetch.h"
#include "token/token_request.h"

namespace orv::detail {

// What a one-shot tool needs to obtain a token from client credentials.
struct token_settings {
  std::string host;  // ORV_HOST, already checked
  client_credentials credentials;
  token_cache_setting cache;
  transfer_options transfer;
};

// A token for a tool, where it came from and until when it is valid; or a
// problem. Warnings (about the cache, never holding a secret) are for
// standard error either way.
struct obtained_token {
  std::string token;  // empty when there is none
  bool from_cache = false;
  std::chrono::system_clock::time_point expires_at;
  std::string problem;
  std::vector<std::string> warnings;
};

using token_fetcher = std::function<fetched_token()>;

// The token request for `settings`, sent in one easy transfer.
token_fetcher easy_fetcher(const token_settings& settings);

// A token from the cache while it is trusted (token_cache_file.h), else from
// `fetch`, which is then written to the cache. Processes that start together
// make one request between them: the fetch runs under an exclusive flock on
// a lock file beside the cache file, and a process that waited for the lock
// reads the cache again before asking. `force_new` skips both reads.
obtained_token obtain_token(const token_settings& settings, const token_fetcher& fetch, bool force_new);

// Removes the cache file for `settings`. True when there is none now;
// `problem` says why not otherwise.
bool forget_token(const token_settings& settings, std::string& problem, std::vector<std::string>& warnings);

}  // namespace orv::detail
