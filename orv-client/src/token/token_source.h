#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv/client.h"
#include "token/renewal_policy.h"

namespace orv::detail {

// The access token of every attempt an engine sends, and whatever keeps it
// current: a fixed token, or one obtained from client credentials, renewed
// before it expires, read from and written to the on-disk cache. Used by the
// engine's worker alone. Every call is given the turn's one steady-clock
// reading; what the cache needs of the wall clock, the source reads itself,
// since processes share only that clock. A token request runs on the
// engine's multi handle beside the photos, tagged
// transfer_tag::kind::token_request, and its end is reported with
// transfer_ended().
class token_source {
 public:
  virtual ~token_source() = default;

  // Whether tokens are obtained and renewed (false for a fixed token, which
  // a refusal cannot mend).
  virtual bool renews() const = 0;

  // The token an attempt starting at `now` is sent with, or nothing while
  // there is none (the photos then wait). Valid until the next call that is
  // not const.
  virtual const std::string* usable(token_clock::time_point now) const = 0;

  // Starts a token request when one is due at `now`; `photos_wait` tells
  // whether any photo waits to be sent, for renewal is lazy: an idle client
  // asks for nothing. Returns the problem when there is now no token and
  // none on the way, so that the waiting photos end with it.
  virtual std::optional<std::string> look_after(token_clock::time_point now, bool photos_wait) = 0;

  // When look_after() should next be called while photos wait, or nothing
  // when only a transfer's end can change what it would do.
  virtual std::optional<token_clock::time_point> next_wake() const = 0;

  // The token request ended with `code`, seen at `now`; the problem when no
  // token is left, as look_after() returns it.
  virtual std::optional<std::string> transfer_ended(CURLcode code, token_clock::time_point now) = 0;

  // The service refused `token` (an HTTP 401).
  virtual void rejected(const std::string& token) = 0;

  // `text` without any secret the source knows of: the fixed token, the
  // client secret, the token held at `now` and `token_sent`.
  virtual std::string redacted(std::string text, std::string_view token_sent, token_clock::time_point now) const = 0;
};

// The source for `options` (already checked), whose token request, if any,
// runs on `multi`; a token left in the cache is taken at once.
std::unique_ptr<token_source> make_token_source(const client_options& options, CURLM* multi,
                                                token_clock::time_point now);

}  // namespace orv::detail
