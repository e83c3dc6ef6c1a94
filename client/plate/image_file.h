#pragma once

#include <string>

// Reads the image at `path` whole into `content`. On failure prints one
// message naming the path on standard error and returns false; images of
// 4 GiB or more are refused before any byte is read, since the encoder counts
// in 32 bits.
bool read_image(const char* path, std::string& content);
