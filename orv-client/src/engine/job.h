#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "engine/attempt.h"
#include "engine/photo_body.h"
#include "engine/scheduler.h"
#include "orv/client.h"
#include "support/curl_handles.h"
#include "support/unique_fd.h"

namespace orv::detail {

// The one clock reading of a worker's turn, in the two forms its rooms
// take: the steady clock's, and seconds since the engine started.
struct moment {
  std::chrono::steady_clock::time_point steady;
  double seconds = 0;
};

// What a photo is read from: a file by its path, a file the caller opened
// and handed over, a file by its name in a directory the caller keeps
// open, bytes the caller keeps alive until the result (a view), or bytes
// handed over. One of the five, so that no member points into
// another of the same job and a job may move.
struct photo_path {
  std::string path;
};
struct open_file {
  unique_fd fd;
};
struct file_in_directory {
  int directory;  // the caller's, open until the result
  std::string name;
  bool follow_link;
};
struct borrowed_bytes {
  std::string_view bytes;
};
struct owned_bytes {
  std::string bytes;
};
using photo_input = std::variant<photo_path, open_file, file_in_directory, borrowed_bytes, owned_bytes>;

// Where a photo's result goes: a future's promise, or a callback.
using photo_completion = std::variant<std::promise<plate_result>, plate_client::callback>;

// One photo from submission to its result. The inbox holds it until the
// worker takes it; the ledger from then until it ends.
struct job {
  photo_id id = 0;
  photo_input input;
  photo_completion completion;
  std::uint64_t generation = 0;  // the cancel count when it was submitted
  bool after_stop = false;       // submitted while the client was being destroyed
  int attempts = 0;
  // Attempts that do not count against the retries: the one sent again with
  // a new token after the service refused the old one.
  int attempts_outside_retries = 0;
  std::string token_sent;   // the token of its latest attempt
  double first_start = -1;  // engine seconds of its first attempt
  plate_result last;        // what its last finished attempt came to
  photo_body body;
  std::unique_ptr<attempt> running;
  // The handle's private pointer while an attempt runs: it names the photo.
  transfer_tag tag{transfer_tag::kind::photo, 0};
};

}  // namespace orv::detail
