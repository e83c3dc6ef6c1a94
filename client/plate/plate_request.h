#pragma once

#include <cstddef>
#include <string>

// Sends the image at `path`, Base64-encoded, as the multipart part "image" to
// the recognition endpoint with `token` in the query string; writes the answer
// to standard output as it arrives, then the transfer's result code. Returns 0
// when the transfer completed, 1 when nothing was sent (unreadable image, no
// transfer handle) and 2 when the transfer or the writing of its output failed;
// each failure also gets one line on standard error, never holding the token.
int lincesePlate(std::string& token, const char* path);

// The HTTP status of the answer to the last lincesePlate, 0 when none came.
long last_response_status();

// libcurl's write function: writes each piece of the answer to standard output
// unchanged. Returns a short count when it cannot, so that libcurl ends the
// transfer with a write error.
std::size_t callback(void* data, std::size_t size, std::size_t count, void* unused);
