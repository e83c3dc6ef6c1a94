#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

// The line for standard error when a transfer failed with `code`:
// "orv-plate: " + libcurl's description + " (code N)" + line end, such as
// "orv-plate: Failed to connect to 127.0.0.1 port 9: Connection refused (code 7)".
// The description is `details`, what libcurl left in the handle's error
// buffer, or libcurl's text for the code when `details` is empty; line ends
// and other control bytes in it become spaces, so it stays one line. The
// token never appears: see without_token.
std::string transfer_failure_line(CURLcode code, std::string_view details, std::string_view token);
