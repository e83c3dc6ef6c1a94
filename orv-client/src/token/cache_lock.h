#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/backoff.h"
#include "support/unique_fd.h"
#include "token/cache_directory.h"

namespace orv::detail {

// How every process that shares a token cache asks the token endpoint, the
// one-shot tools (obtain_token, cached_token.h) and the engine's worker
// (token_source.cpp) alike, so that processes that need a token together
// make one request between them:
//
//   1. Read the cache. A trusted token there is used; nothing is locked.
//   2. Take the exclusive flock on the lock file beside the cache file
//      ("<cache file>.lock"), never for longer than the taker's deadline.
//   3. Read the cache again: the holder before may have written meanwhile.
//   4. Only then ask the endpoint; write the cache, then release the lock.
//
// The tools block in step 2 until their own time-out (a tool has nothing
// else to do), and whoever ran out of time waiting takes what the holder
// wrote, or ends with a problem. The engine's worker must never block: it
// tries the lock without waiting (LOCK_NB) each turn it needs a token; while
// another process holds it, the worker reads the cache again every
// lock_retry_interval until the holder has written, or the lock is free, or
// its own deadline for the wait has passed, and then asks unlocked as it
// would without a cache. It keeps the lock through its request, which runs
// beside the photos, and releases it once the answer is written.
//
// A lock that cannot be had at all (the lock file not this user's regular
// file and not replaceable, a file system without flock) leaves the taker
// unlocked, with a warning: that costs at most a second token request, never
// a token. The lock is released when the process ends, however it ends.
class cache_lock {
 public:
  // Opens (creating when missing) the lock file for the cache file `name`
  // in `directory`; takes nothing yet. Warnings name the file, never a token.
  cache_lock(const cache_directory& directory, const std::string& name, std::vector<std::string>& warnings);

  cache_lock(cache_lock&&) noexcept = default;
  cache_lock& operator=(cache_lock&&) noexcept = default;
  cache_lock(const cache_lock&) = delete;
  cache_lock& operator=(const cache_lock&) = delete;

  enum class state { held, busy, unusable };

  // One try without waiting: held, busy (another process holds it), or
  // unusable (the caller goes on unlocked).
  state try_take();

  // Waits until `deadline` at most (for ever without one): a process behind
  // a hung token request gives up when its own time-out is over, not one
  // time-out per process ahead of it. False when the deadline came first;
  // true when held, or when the lock is unusable.
  bool take(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Lets the next process in (closing the file does too); the file stays
  // open for the next take.
  void release();

 private:
  unique_fd fd_;  // closing it releases the flock
};

// How often the engine's worker looks at the cache again while another
// process holds the lock.
inline constexpr std::chrono::milliseconds lock_retry_interval{50};

// flock has no time-out of its own: a tool with a deadline tries again
// after these pauses, from 2 ms doubling up to a tenth of a second, until
// its deadline.
inline constexpr backoff lock_wait_backoff{std::chrono::milliseconds(2), std::chrono::milliseconds(100), 0.0};

}  // namespace orv::detail
