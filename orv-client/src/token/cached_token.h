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
  bool lifetime_assumed = false;  // the endpoint's answer for this token gave no lifetime
  std::string problem;
  std::vector<std::string> warnings;
  bool transient = false;  // the problem may pass: the endpoint down, slow or overloaded
};

// Sends a token request that must be answered within `time_left` (no limit
// of its own when zero).
using token_fetcher = std::function<fetched_token(std::chrono::milliseconds time_left)>;

// The token request for `settings`, sent in one easy transfer, its time-outs
// cut to the time left.
token_fetcher easy_fetcher(const token_settings& settings);

// A token from the cache while it is trusted (token_cache_file.h), else from
// `fetch`, which is then written to the cache, following cache_lock.h's
// policy (the same as the engine's), so that processes that start together
// make one request between them. `force_new` skips both reads.
//
// settings.transfer.timeout, when set, bounds the whole: the wait for the
// lock counts against it and the request gets what is left, so that no
// process waits longer than its time-out, however many wait before it. A
// process whose time ran out while it waited takes what the holder wrote,
// else ends with a problem that says so.
obtained_token obtain_token(const token_settings& settings, const token_fetcher& fetch, bool force_new);

// Removes the cache file for `settings` while it holds `token`, which the
// service refused (HTTP 401), so that the next run of any tool obtains a new
// one; a token put there since by another process stays. False, with a
// warning, when it cannot be removed.
bool forget_refused_token(const token_settings& settings, const std::string& token,
                          std::vector<std::string>& warnings);

// Removes the cache file for `settings`. True when there is none now;
// `problem` says why not otherwise.
bool forget_token(const token_settings& settings, std::string& problem, std::vector<std::string>& warnings);

}  // namespace orv::detail
