#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "results/photo_result.h"
#include "results/reporter.h"
#include "results/result_keeping.h"
#include "run/photo_client.h"
#include "source/photo_source.h"
#include "support/event_fd.h"

namespace orv::batch {

// A photo decided `send` (or one that cannot be sent, for its line), with
// the file as it was when decided, and with --same-content-once the bytes
// whose digest the store was asked about, which are the bytes sent.
struct decided_photo {
  photo_entry entry;
  std::optional<file_facts> file;
  std::optional<std::string> content;
};

// Counts the photos handed to the client that have not come back, and wakes
// the tool's thread when they fall to `low_water`, to hand over more, and
// when the last is back. A wake-up for every photo cost the client's thread
// a write and a thread switch for each one.
class returns {
 public:
  explicit returns(std::size_t low_water) : low_water_(low_water) {}
  int fd() const { return woken_.fd(); }
  std::size_t out() const { return out_.load(); }
  void handed_over() { ++out_; }
  void came_back() {
    const std::size_t left = --out_;
    if (left == low_water_ || left == 0) woken_.tell();
  }
  void clear() const { woken_.clear(); }

 private:
  const std::size_t low_water_;
  orv::detail::event_fd woken_;
  std::atomic<std::size_t> out_{0};
};

// Photos that came back, handed from the client's thread to the tool's,
// which tells the photo source (it is not shared between threads).
class came_back_photos {
 public:
  struct photo {
    photo_entry entry;
    photo_status status;
    long http_status;
  };
  void add(photo_entry entry, photo_status status, long http_status);
  std::vector<photo> take();

 private:
  std::mutex mutex_;
  std::vector<photo> photos_;
};

// Hands photos to the client, and each result, on the client's thread, to
// its line and its keeping (the store, --move-done) and back to the tool's
// thread. A photo that cannot be sent gets its file_error line here.
class hand_over {
 public:
  hand_over(reporter& report, result_keeping& keeping, returns& pending, came_back_photos& came_back)
      : report_(report), keeping_(keeping), pending_(pending), came_back_(came_back) {}

  void give(decided_photo&& photo, photo_client& client);

 private:
  reporter& report_;
  result_keeping& keeping_;
  returns& pending_;
  came_back_photos& came_back_;
};

// The photo's file as the source found it (through no link in a searched
// tree), or nothing when there is no regular file there.
std::optional<file_facts> facts_at(const photo_entry& photo);

}  // namespace orv::batch
