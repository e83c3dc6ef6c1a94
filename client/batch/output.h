#pragma once

#include <string>

// Writes all of `text` to `fd` with as few write calls as the descriptor
// allows (one, for a pipe or file and a line of ordinary length), so that a
// reader never sees part of a line from a run that stopped. On failure
// returns false and sets `problem` to the system's reason.
bool write_whole(int fd, const std::string& text, std::string& problem);
