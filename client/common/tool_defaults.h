#pragma once

#include <chrono>

// The time limits of the tools' own requests, recognition and token alike,
// unless their options say otherwise. A program on the library picks its
// own (client_options); the library sets none for the tools.
namespace tool_defaults {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds connect_timeout = 10s;
// A token request that hangs would hold every process that waits on the
// cache's lock with it: each waits this long at most, the lock included.
inline constexpr std::chrono::milliseconds timeout = 60s;
// The longest time-out an option takes, in seconds.
inline constexpr double longest_timeout_seconds = 1'000'000;

}  // namespace tool_defaults
