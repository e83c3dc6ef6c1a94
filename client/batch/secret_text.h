#pragma once

#include <string>

// `text` with every occurrence of `secret` replaced by "***". libcurl's
// messages can quote the URL, and the URL holds the access token.
std::string hide_secret(std::string text, const std::string& secret);
