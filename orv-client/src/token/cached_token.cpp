/*
 * Gets a token for one run from the on-disk cache or, failing that, from a fetcher callback, and
 * removes a cached token again on request. obtain_token reads the cache without the lock, then
 * takes the lock, reads again and only then fetches, so the cache write also happens while the
 * lock object is in scope. Waiting is measured on the steady clock, expiry on the system clock.
 * Reading, writing and removal meet on one file because each derives its name from the host and
 * the client id.
 */
#include "token/cached_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "token/cache_directory.h"
#include "token/cache_lock.h"
#include "support/unique_fd.h"
#include "token/token_cache_file.h"

namespace orv::detail {
namespace {

// Whether `name` is there and no regular file: reading it has then warned
// that it cannot be removed, and writing over it would only fail again.
bool refused_as_file(const cache_directory& directory, const std::string& name) {
  struct stat status {};
  // A symbolic link is judged itself, not its target, so it counts as refused. When fstatat fails,
  // as for a missing file, the answer is false and the write goes ahead.
  return ::fstatat(directory.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode);
}

// Moves the caller's warnings into the result, so it belongs in a return statement: the vector
// must not be relied on afterwards.
obtained_token from_cache(const cache_entry& entry, std::vector<std::string>& warnings) {
  return {entry.token, true, entry.expires_at, entry.lifetime_assumed, "", std::move(warnings), false};
}

// An empty `directory` means the token is fetched but not stored. A failed fetch returns before
// the write, so whatever the cache file held stays.
obtained_token fetch_one(const token_fetcher& fetch, std::chrono::milliseconds time_left,
                         std::optional<cache_directory>& directory, const std::string& name,
                         std::vector<std::string>& warnings) {
  fetched_token fetched = fetch(time_left);
  if (!fetched.fetch.grant) {
    return {"", false, {}, false, std::move(fetched.fetch.problem), std::move(warnings), fetched.fetch.transient};
  }
  const token_grant& grant = *fetched.fetch.grant;
  // Expiry counts from the sending: a request sent at 12:00:00 and answered at 12:00:05 with 3600
  // s expires at 13:00:00.
  const cache_entry entry{grant.access_token, fetched.sent_at + grant.lifetime, grant.lifetime,
                          grant.lifetime_assumed};
  if (directory && !refused_as_file(*directory, name)) write_cache_file(*directory, name, entry, warnings);
  return {entry.token, false, entry.expires_at, entry.lifetime_assumed, "", std::move(warnings), false};
}

std::optional<cache_entry> trusted_entry(const cache_directory& directory, const std::string& name,
                                         std::vector<std::string>& warnings) {
  // The file is read twice, before the lock and after it: what is wrong with
  // it is said once.
  std::vector<std::string> said;
  std::optional<cache_entry> entry = read_cache_file(directory, name, said);
  for (std::string& warning : said) {
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(std::move(warning));
  }
  // An unreadable entry and an untrusted one look the same to the caller: both lead on to the lock
  // or the fetch.
  if (entry && is_trusted(*entry, std::chrono::system_clock::now())) return entry;
  return std::nullopt;
}

}  // namespace

token_fetcher easy_fetcher(const token_settings& settings) {
  // The request and the options are captured by value, so the fetcher may outlive `settings`.
  return [request = token_request(settings.host, settings.credentials),
          transfer = settings.transfer](std::chrono::milliseconds time_left) {
    transfer_options limited = transfer;
    // Zero means no limit here, so the configured time-outs then stay as they are.
    if (time_left.count() > 0) {
      limited.timeout = time_left;
      // With 5 s left, a connect time-out of 10 s becomes 5 s; with 12 s left it stays 10 s. An
      // unset one (zero) is cut as well, or connecting would not follow the time left.
      if (limited.connect_timeout.count() == 0 || limited.connect_timeout > time_left) {
        limited.connect_timeout = time_left;
      }
    }
    return fetch_token_with_easy(request, limited);
  };
}

obtained_token obtain_token(const token_settings& settings, const token_fetcher& fetch, bool force_new) {
  using std::chrono::milliseconds;
  // Taken before the directory is opened, so that the cache work counts against the time-out too.
  const auto started = std::chrono::steady_clock::now();
  const milliseconds timeout = settings.transfer.timeout;
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      timeout.count() > 0 ? std::optional(started + timeout) : std::nullopt;
  std::vector<std::string> warnings;
  std::optional<cache_directory> directory =
      settings.cache.enabled ? cache_directory::open(settings.cache.directory, warnings) : std::nullopt;
  const std::string name = cache_file_name(settings.host, settings.credentials.id);
  // Without a cache there is nothing to share with other processes: no lock is taken and the
  // request gets the full time-out.
  if (!directory) return fetch_one(fetch, timeout, directory, name, warnings);
  // This read takes no lock, so a run that finds a trusted token does not wait for another
  // process's request.
  if (!force_new) {
    if (auto entry = trusted_entry(*directory, name, warnings)) return from_cache(*entry, warnings);
  }
  // The lock policy is cache_lock.h's.
  cache_lock lock(*directory, name, warnings);
  const bool timed_out = !lock.take(deadline);
  // What the holder wrote while this process waited, even when the wait ran
  // out just as it was written.
  if (!force_new) {
    if (auto entry = trusted_entry(*directory, name, warnings)) return from_cache(*entry, warnings);
  }
  // The cast drops fractions of a millisecond: 0.4 ms left becomes 0.
  const milliseconds time_left =
      deadline ? std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now()) : milliseconds(0);
  // A time left of zero must not reach the fetcher when there is a deadline, because it would read
  // it as no limit at all.
  if (timed_out || (deadline && time_left.count() <= 0)) {
    const auto seconds = std::chrono::duration<double>(timeout).count();
    char shown[32];
    // %g leaves out trailing zeros: 30000 ms is shown as 30, 1500 ms as 1.5.
    std::snprintf(shown, sizeof shown, "%g", seconds);
    return {"", false, {}, false, std::string("no token within the time-out of ") + shown +
                               " s: another process's token request held the token cache's lock all that time",
            std::move(warnings), true};
  }
  return fetch_one(fetch, time_left, directory, name, warnings);
}

bool forget_refused_token(const token_settings& settings, const std::string& token, std::vector<std::string>& warnings) {
  if (!settings.cache.enabled) return true;
  const std::optional<cache_directory> directory = cache_directory::open(settings.cache.directory, warnings);
  if (!directory) return false;
  const std::string name = cache_file_name(settings.host, settings.credentials.id);
  const std::optional<cache_entry> entry = read_cache_file(*directory, name, warnings);
  // Another process may have put a new token there since: that one stays.
  if (!entry || entry->token != token) return true;
  // ENOENT is success: the file went away between the read and here, which is the wanted outcome.
  if (::unlinkat(directory->descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) {
    warnings.push_back("the token cache file " + directory->path() + "/" + name +
                       " holds a token the service refused and cannot be removed: " + std::strerror(errno));
    return false;
  }
  return true;
}

// Unlike forget_refused_token, this does not read the file first: whichever token it holds is
// removed, and a directory that cannot be opened is reported through `problem`.
bool forget_token(const token_settings& settings, std::string& problem, std::vector<std::string>& warnings) {
  if (!settings.cache.enabled) return true;
  const std::optional<cache_directory> directory = cache_directory::open(settings.cache.directory, warnings);
  if (!directory) {
    problem = "the token cache directory " + settings.cache.directory + " cannot be used";
    return false;
  }
  const std::string name = cache_file_name(settings.host, settings.credentials.id);
  if (::unlinkat(directory->descriptor(), name.c_str(), 0) != 0 && errno != ENOENT) {
    problem = "cannot remove " + directory->path() + "/" + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace orv::detail
