/*
 * Holds finished photos between the thread that reports them and the thread that acts on them. The
 * first queues moves and unsent paths under a mutex; the second takes out what is due and does the
 * slow work after releasing it, so reporting does not wait on file copies.
 */
#include "results/result_keeping.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "results/move_done.h"

namespace orv::batch {

void result_keeping::ended(const photo_result& result, bool written) {
  if (!written) {
    // Never sent, or its line lost with the output: not this run's result.
    if (settings_.store != nullptr) {
      const std::lock_guard<std::mutex> lock(mutex_);
      unsent_.push_back(result.path);
    }
    return;
  }
  // Stays 0 without a store, where no commit has to be waited for.
  std::uint64_t ticket = 0;
  if (settings_.store != nullptr) {
    ticket = settings_.store->record(result);
    if (ticket == 0) return;  // the store has failed: nothing is durable
  }
  if (settings_.move_done.empty() || result.status != photo_status::ok) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  moves_.push_back({ticket, result.path, result.file, result.location});
}

void result_keeping::move_durable(const std::function<void(const std::string&)>& warn) {
  std::vector<std::string> unsent;
  std::vector<to_move> due;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    unsent.swap(unsent_);
    const std::uint64_t committed = settings_.store != nullptr ? settings_.store->committed() : 0;
    // Tickets ascend, so the durable moves are a prefix: with 4, 5 and 6 queued and 5 committed, 4
    // and 5 are due and 6 waits for a later call. Without a store, all are due.
    const auto durable = settings_.store == nullptr
                             ? moves_.end()
                             : std::find_if(moves_.begin(), moves_.end(),
                                            [committed](const to_move& move) { return move.ticket > committed; });
    due.assign(std::make_move_iterator(moves_.begin()), std::make_move_iterator(durable));
    moves_.erase(moves_.begin(), durable);
  }
  // Paths are queued here only when there is a store, so the pointer is not null.
  if (!unsent.empty()) settings_.store->release(unsent);
  if (due.empty()) return;
  // The lines must outlast a crash as the photos' new places do.
  struct stat output {};
  if (settings_.store == nullptr && ::fstat(settings_.output_fd, &output) == 0 && S_ISREG(output.st_mode)) {
    ::fdatasync(settings_.output_fd);
  }
  std::string problem;
  for (const to_move& move : due) {
    const std::string relative = path_under_root(move.path, settings_.roots);
    // A photo that cannot be moved has already left the queue, so it is warned about once and not
    // tried again.
    if (!move_photo(move.path, move.from, settings_.move_done, relative, move.sent, problem)) {
      warn("warning: cannot move '" + move.path + "' to '" + settings_.move_done + "/" + relative + "': " + problem +
           "; it stays");
    }
  }
}

}  // namespace orv::batch
