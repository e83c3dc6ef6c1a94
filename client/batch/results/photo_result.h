#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv/client.h"
#include "reads/decided_read.h"
#include "source/photo_location.h"

namespace orv::batch {

using orv::photo_status;
using orv::status_name;
inline constexpr std::size_t photo_status_count = 7;

struct file_facts {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
};

// What became of one photo, all attempts taken together.
struct photo_result {
  std::string path;  // the bytes as given or found
  photo_status status = photo_status::ok;
  long http_status = 0;
  int curl_code = 0;
  int attempts = 0;
  std::int64_t ms = 0;
  std::string error;         // one line; empty for ok
  bool has_answer = false;   // a status line or a byte of body arrived
  std::string answer;        // the last attempt's body, as received
  // The file as it was when the photo was sent; empty for photos not read from a file.
  std::optional<file_facts> file;
  photo_location location;  // where the photo's file was opened, for --move-done
  std::int64_t at_unix_ms = 0;  // when the photo ended
  // With --same-content-once, for a photo not sent because the same bytes
  // were sent as another: that photo's path, whose result this repeats.
  std::optional<std::string> same_content_as;
  // With --camera or --plate: the camera the photo came from, named by the
  // user or after its root's last component.
  std::optional<std::string> camera;
  // With --plate: the plates its answer shows, none when it shows none.
  std::optional<std::vector<decided_read>> reads;
};

}  // namespace orv::batch
