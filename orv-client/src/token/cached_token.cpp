#include "token/cached_token.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "token/cache_directory.h"
#include "token/token_cache_file.h"

namespace orv::detail {
namespace {

// Held until destroyed: the exclusive flock on the lock file beside a cache
// file. A lock file that cannot be had leaves the caller unlocked, which
// costs at most a second token request.
class cache_lock {
 public:
  cache_lock(const cache_directory& directory, const std::string& name)
      : fd_(::openat(directory.descriptor(), (name + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)) {
    struct stat status {};
    if (fd_ >= 0 && (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())) {
      ::close(fd_);
      fd_ = -1;
    }
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  cache_lock(const cache_lock&) = delete;
  cache_lock& operator=(const cache_lock&) = delete;
  ~cache_lock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }

 private:
  int fd_;
};

obtained_token from_cache(const cache_entry& entry, std::vector<std::string>& warnings) {
  return {entry.token, true, entry.expires_at, "", std::move(warnings)};
}

obtained_token fetch_one(const token_fetcher& fetch, std::optional<cache_directory>& directory,
                         const std::string& name, std::vector<std::string>& warnings) {
  fetched_token fetched = fetch();
  if (!fetched.fetch.grant) return {"", false, {}, std::move(fetched.fetch.problem), std::move(warnings)};
  const token_grant& grant = *fetched.fetch.grant;
  const cache_entry entry{grant.access_token, fetched.sent_at + grant.lifetime, grant.lifetime};
  if (directory) write_cache_file(*directory, name, entry, warnings);
  return {entry.token, false, entry.expires_at, "", std::move(warnings)};
}

std::optional<cache_entry> trusted_entry(const cache_directory& directory, const std::string& name,
                                         std::vector<std::string>& warnings) {
  std::optional<cache_entry> entry = read_cache_file(directory, name, warnings);
  if (entry && is_trusted(*entry, std::chrono::system_clock::now())) return entry;
  return std::nullopt;
}

}  // namespace

token_fetcher easy_fetcher(const token_settings& settings) {
  return [request = token_request(settings.host, settings.credentials), transfer = settings.transfer,
          secret = settings.credentials.secret] { return fetch_token_with_easy(request, transfer, secret); };
}

obtained_token obtain_token(const token_settings& settings, const token_fetcher& fetch, bool force_new) {
  std::vector<std::string> warnings;
  std::optional<cache_directory> directory =
      settings.cache.enabled ? cache_directory::open(settings.cache.directory, warnings) : std::nullopt;
  const std::string name = cache_file_name(settings.host, settings.credentials.id);
  if (!directory) return fetch_one(fetch, directory, name, warnings);
  if (!force_new) {
    if (auto entry = trusted_entry(*directory, name, warnings)) return from_cache(*entry, warnings);
  }
  const cache_lock lock(*directory, name);
  if (!force_new) {
    // Another process may have fetched one while this one waited.
    if (auto entry = trusted_entry(*directory, name, warnings)) return from_cache(*entry, warnings);
  }
  return fetch_one(fetch, directory, name, warnings);
}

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
