#pragma once

#include <string>

namespace orv::batch {

// Writes all of `text` to `fd` with as few write calls as the descriptor
// allows (one, for a pipe or file and a line of ordinary length), so that a
// reader never sees part of a line from a run that stopped. On failure
// returns false and sets `problem` to the system's reason.
bool write_whole(int fd, const std::string& text, std::string& problem);

// write_whole for an output that may never be read: waits for `fd` to take
// bytes, and gives up, false with `problem` set, once `give_up_fd` is
// readable while `fd` takes none. Into a pipe or other stream it writes at
// most PIPE_BUF bytes after each wait, which the kernel takes without
// blocking; a line no longer than that still goes in one write.
bool write_whole_unless(int fd, const std::string& text, int give_up_fd, std::string& problem);

}  // namespace orv::batch
