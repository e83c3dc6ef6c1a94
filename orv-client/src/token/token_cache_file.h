#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "token/cache_directory.h"

namespace orv::detail {

// One cached token: the token, its expiry on the wall clock (the only clock
// processes share) and the lifetime it was issued with, which sets the
// renewal margin. Never the client secret.
struct cache_entry {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
  std::chrono::seconds lifetime{0};
  // The endpoint's answer gave no expires_in, so the lifetime is
  // assumed_token_lifetime: kept so that whoever reads the token later can
  // say so as the one who asked for it did.
  bool lifetime_assumed = false;
};

// The cache file's name for a (host, client id) pair: the SHA-256 of both in
// lowercase hex and ".token", so that the directory's listing tells nobody
// which client it serves.
std::string cache_file_name(std::string_view host, std::string_view client_id);

// The file's text, four lines:
//   orv token cache 1
//   expires <seconds since 1970 UTC>
//   lifetime <seconds>        ("lifetime <seconds> assumed" when assumed)
//   token <token>
std::string format_cache_entry(const cache_entry& entry);

// The entry in `text`, or nothing when it is not exactly that form (a
// truncated or corrupt file, a token that fails token_problem).
std::optional<cache_entry> parse_cache_entry(std::string_view text);

// Whether a cached token may be used at `now`: more than the renewal margin
// is left, and no more than its lifetime (a wall clock set back would
// otherwise keep an expired token in use).
bool is_trusted(const cache_entry& entry, std::chrono::system_clock::time_point now);

// The entry in the file `name` of the cache directory `directory`, or nothing
// when there is none or it is not trusted as a file. A symbolic link, a file
// that is not regular, not this user's, or open to others is not read: it is
// removed so that a new one takes its place (`warnings` says so, or that it
// could not be removed). A file that does not parse is ignored silently.
std::optional<cache_entry> read_cache_file(const cache_directory& directory, const std::string& name, std::vector<std::string>& warnings);

// Writes `entry` as a new file (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) beside
// `name`, syncs it and renames it over `name`. On failure leaves the old file
// and adds a warning.
bool write_cache_file(const cache_directory& directory, const std::string& name, const cache_entry& entry,
                      std::vector<std::string>& warnings);

}  // namespace orv::detail
