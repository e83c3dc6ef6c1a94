#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/retry_policy.h"


struct batch_options {
  std::vector<std::string> paths;
  bool null_separated = false;
  int jobs = 4;
  double rate = 0;  // 0: no limit
  orv::detail::retry_rules retry;
  bool retry_budget = true;
  double connect_timeout = 10;
  double timeout = 60;
  // Seconds photos wait for a token while the token endpoint fails; nothing
  // when not given (10 minutes, or for as long as --follow runs).
  std::optional<double> token_wait;
  std::optional<std::uint64_t> max_encoded_bytes;
  std::string skip_done;
  bool follow = false;  // watch the directories for new photos once searched
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// A duration such as 300 (seconds), 30s, 5m or 1h, decimal, at most a
// year; 0 (or "off") is 0.
std::optional<double> parse_duration(const char* text);

// Reads the command line. On a usage error returns nothing and sets
// `problem` to a message naming the option at fault.
std::optional<batch_options> parse_options(int argc, char* argv[], std::string& problem);

// The help text, for standard output.
std::string usage_text();
