#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/retry_policy.h"
#include "tool_defaults.h"


struct batch_options {
  std::vector<std::string> paths;
  bool null_separated = false;
  int jobs = 4;
  double rate = 0;  // 0: no limit
  orv::detail::retry_rules retry;
  bool retry_budget = true;
  double connect_timeout = std::chrono::duration<double>(tool_defaults::connect_timeout).count();
  double timeout = std::chrono::duration<double>(tool_defaults::timeout).count();
  std::optional<std::uint64_t> max_encoded_bytes;
  std::string skip_done;
  bool follow = false;  // watch the directories for new photos once searched
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Reads the command line. On a usage error returns nothing and sets
// `problem` to a message naming the option at fault.
std::optional<batch_options> parse_options(int argc, char* argv[], std::string& problem);

// The help text, for standard output.
std::string usage_text();
