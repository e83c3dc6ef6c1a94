#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "results/photo_result.h"
#include "store/result_store.h"

namespace orv::batch {

// What a run does with a result beyond its line: records it in the store
// (--db), and moves a photo that ended ok into DIR (--move-done) once its
// record is durable: its line written and, with a store, its row committed.
class result_keeping {
 public:
  struct settings {
    result_store* store = nullptr;
    std::string move_done;           // empty: photos stay
    std::vector<std::string> roots;  // the PATH arguments, for the paths under DIR
    int output_fd = 1;               // synced before a move when it is a file
    bool same_content_once = false;  // the store identifies photos by the SHA-256 of their bytes
  };

  explicit result_keeping(settings given) : settings_(std::move(given)) {}

  bool active() const { return settings_.store != nullptr || !settings_.move_done.empty(); }
  result_store* store() const { return settings_.store; }
  bool same_content_once() const { return settings_.same_content_once; }

  // From the client's thread, once the photo's line is written (or was
  // not: `written` false).
  void ended(const photo_result& result, bool written);

  // From the tool's thread: gives the store back what was never sent, and
  // moves the photos whose records are durable, each that stays told to
  // `warn`.
  void move_durable(const std::function<void(const std::string&)>& warn);

 private:
  struct to_move {
    std::uint64_t ticket;
    std::string path;
    std::optional<file_facts> sent;
    photo_location from;
  };

  const settings settings_;
  std::mutex mutex_;
  std::vector<to_move> moves_;  // in ticket order
  std::vector<std::string> unsent_;
};

}  // namespace orv::batch
