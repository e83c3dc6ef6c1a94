#pragma once

#include <optional>
#include <string>

namespace orv::detail {

// The first line of the file at `path` (without its "\n" and a "\r" before
// it), as a container's secret file holds it. The file must be a regular file
// of at most 64 KiB: it is opened without blocking (a FIFO or a device put
// there would otherwise hang the caller or be read for ever) and not made the
// controlling terminal. On failure returns nothing and sets `problem` to a
// reason that names the file but never holds any of its bytes.
std::optional<std::string> read_secret_file(const std::string& path, std::string& problem);

}  // namespace orv::detail
