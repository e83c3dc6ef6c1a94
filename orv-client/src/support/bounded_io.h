#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::detail {

// The read and write loops of whole files on descriptors: each goes on
// after a signal (EINTR) and stops at a bound, so that neither a short
// transfer nor a file that never ends is a case of its own at every caller.

// Appends to `into` what `fd` holds, up to its end or `most` bytes in all,
// whichever comes first; a caller that must tell "more than it may hold"
// asks for one byte more. False with errno set when a read failed (what
// came before stays in `into`).
bool read_at_most(int fd, std::string& into, std::size_t most);

// Writes all of `text`; false with errno set when a write failed or wrote
// nothing.
bool write_all(int fd, std::string_view text);

}  // namespace orv::detail
