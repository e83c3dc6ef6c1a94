#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/retry_policy.h"
#include "tool_defaults.h"

namespace orv::batch {

struct batch_options {
  std::vector<std::string> paths;
  bool null_separated = false;
  int jobs = 4;
  double rate = 0;  // 0: no limit
  orv::detail::retry_rules retry;
  bool retry_budget = true;
  double connect_timeout = std::chrono::duration<double>(tool_defaults::connect_timeout).count();
  double timeout = std::chrono::duration<double>(tool_defaults::timeout).count();
  // Seconds photos wait for a token while the token endpoint fails; nothing
  // when not given (10 minutes, or for as long as --follow runs).
  std::optional<double> token_wait;
  std::optional<std::uint64_t> max_encoded_bytes;
  std::string skip_done;
  std::string db;          // --db: a SQLite file or a PostgreSQL URI; empty: none
  double db_wait = 600;    // seconds a shared database may stay unreachable
  double db_lease = 60;    // seconds a claim lasts unless renewed
  double fleet_rate = 0;   // attempts a second for every run on the database and quota; 0: none
  std::string fleet_quota; // the quota's name; empty: the service host
  bool same_content_once = false;  // photos known by the SHA-256 of their bytes
  std::string move_done;   // --move-done: where photos that ended ok go; empty: they stay
  // Members of a 2xx answer that report an error in it; empty: none looked for.
  std::vector<std::string> answer_error_members{"error_code", "error"};
  std::vector<std::string> retry_answer_errors;  // their values retried as a 429 is
  bool follow = false;  // watch the directories for new photos once searched
  bool follow_links = false;  // a link found in a searched directory counts as what it leads to
  // Seconds between status lines on standard error; 0 for none. Unset:
  // every 5 minutes with --follow, none otherwise.
  std::optional<double> status_every;
  // --plate and --field: where plates and what goes with them are in an
  // answer, as JSON Pointers; no plate pointer: answers are not read.
  std::optional<std::string> plate;
  std::vector<std::pair<std::string, std::string>> fields;  // name, pointer
  std::vector<std::string> watch_lists;                    // --watch FILE, in order
  double match_distance = 1;  // edits, in halves
  std::vector<std::pair<std::string, std::string>> cameras;  // --camera NAME=DIR
  bool csv = false;           // --format csv
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Reads the command line. On a usage error returns nothing and sets
// `problem` to a message naming the option at fault.
std::optional<batch_options> parse_options(int argc, char* argv[], std::string& problem);

// Seconds of a duration such as 90, 30s, 5m, 1.5h or 0 (also "off"), at
// most a year; nothing for anything else.
std::optional<double> parse_duration(const char* text);

// The help text, for standard output.
std::string usage_text();

}  // namespace orv::batch
