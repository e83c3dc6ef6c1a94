#include "options/options.h"

#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "command_line.h"
#include "store/postgres_target.h"

namespace orv::batch {

namespace {

enum long_only : int {
  rate_option = 256,
  retries_option,
  retry_all_option,
  no_retry_budget_option,
  connect_timeout_option,
  timeout_option,
  token_wait_option,
  max_encoded_bytes_option,
  skip_done_option,
  follow_option,
  follow_links_option,
  db_option,
  db_wait_option,
  db_lease_option,
  fleet_rate_option,
  fleet_quota_option,
  same_content_once_option,
  move_done_option,
  answer_error_member_option,
  no_answer_errors_option,
  retry_answer_error_option,
  status_every_option,
  version_option,
};

constexpr const char* short_options = ":j:0qh";

constexpr option long_options[] = {
    {"jobs", required_argument, nullptr, 'j'},
    {"null", no_argument, nullptr, '0'},
    {"rate", required_argument, nullptr, rate_option},
    {"retries", required_argument, nullptr, retries_option},
    {"retry-all", no_argument, nullptr, retry_all_option},
    {"no-retry-budget", no_argument, nullptr, no_retry_budget_option},
    {"connect-timeout", required_argument, nullptr, connect_timeout_option},
    {"timeout", required_argument, nullptr, timeout_option},
    {"token-wait", required_argument, nullptr, token_wait_option},
    {"max-encoded-bytes", required_argument, nullptr, max_encoded_bytes_option},
    {"skip-done", required_argument, nullptr, skip_done_option},
    {"follow", no_argument, nullptr, follow_option},
    {"follow-links", no_argument, nullptr, follow_links_option},
    {"db", required_argument, nullptr, db_option},
    {"db-wait", required_argument, nullptr, db_wait_option},
    {"db-lease", required_argument, nullptr, db_lease_option},
    {"fleet-rate", required_argument, nullptr, fleet_rate_option},
    {"fleet-quota", required_argument, nullptr, fleet_quota_option},
    {"same-content-once", no_argument, nullptr, same_content_once_option},
    {"move-done", required_argument, nullptr, move_done_option},
    {"answer-error-member", required_argument, nullptr, answer_error_member_option},
    {"no-answer-errors", no_argument, nullptr, no_answer_errors_option},
    {"retry-answer-error", required_argument, nullptr, retry_answer_error_option},
    {"status-every", required_argument, nullptr, status_every_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal integer in [low, high]; nothing else, not even spaces.
std::optional<long long> whole_number(const char* text, long long low, long long high) {
  if (*text < '0' || *text > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// A plain decimal number such as 2, 0.5 or 10.25, greater than zero. The
// hexadecimal forms, "inf" and "nan" strtod would take are not numbers here.
std::optional<double> positive_decimal(const char* text) {
  bool digits = false;
  bool point = false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9') {
      digits = true;
    } else if (*c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  const double value = std::strtod(text, nullptr);
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_duration(const char* text) {
  const std::string given = text;
  if (given == "0" || given == "off") return 0.0;
  static constexpr struct {
    char unit;
    double seconds;
  } units[] = {{'s', 1}, {'m', 60}, {'h', 3600}};
  double scale = 1;
  std::string number = given;
  for (const auto& unit : units) {
    if (!number.empty() && number.back() == unit.unit) {
      scale = unit.seconds;
      number.pop_back();
      break;
    }
  }
  const auto value = positive_decimal(number.c_str());
  if (!value || *value * scale > 366.0 * 24 * 3600) return std::nullopt;
  return *value * scale;
}

namespace {

// The option getopt_long stopped at, as the user wrote it.
std::string option_named(int argc, char* argv[], int short_option) {
  const std::string given = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
  if (given.rfind("--", 0) == 0) return given.substr(0, given.find('='));
  if (short_option > 0 && short_option < 128) return std::string("-") + static_cast<char>(short_option);
  return given;
}

std::string bad_value(const char* option, const char* value, const char* wanted) {
  return std::string("invalid value '") + value + "' for " + option + ": " + wanted;
}

}  // namespace

std::optional<batch_options> parse_options(int argc, char* argv[], std::string& problem) {
  batch_options options;
  bool members_named = false;
  bool no_answer_errors = false;
  // getopt_long keeps its place between calls; a caller may parse twice.
  // Options may follow PATHs; "--" ends them.
  if (problem = long_option_problem(argc, argv, short_options, long_options); !problem.empty()) return std::nullopt;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, short_options, long_options, nullptr);
    if (option == -1) break;
    const char* value = optarg;
    switch (option) {
      case 'j': {
        const auto jobs = whole_number(value, 1, 256);
        if (!jobs) {
          problem = bad_value("--jobs", value, "a whole number from 1 to 256");
          return std::nullopt;
        }
        options.jobs = static_cast<int>(*jobs);
        break;
      }
      case '0':
        options.null_separated = true;
        break;
      case rate_option: {
        const auto rate = positive_decimal(value);
        if (!rate) {
          problem = bad_value("--rate", value, "requests per second, a decimal number above 0");
          return std::nullopt;
        }
        options.rate = *rate;
        break;
      }
      case retries_option: {
        const auto retries = whole_number(value, 0, 100);
        if (!retries) {
          problem = bad_value("--retries", value, "a whole number from 0 to 100");
          return std::nullopt;
        }
        options.retry.retries = static_cast<int>(*retries);
        break;
      }
      case no_retry_budget_option:
        options.retry_budget = false;
        break;
      case retry_all_option:
        options.retry.retry_all = true;
        break;
      case connect_timeout_option:
      case timeout_option: {
        const char* name = option == timeout_option ? "--timeout" : "--connect-timeout";
        const auto seconds = timeout_seconds(name, value, problem);
        if (!seconds) return std::nullopt;
        (option == timeout_option ? options.timeout : options.connect_timeout) = *seconds;
        break;
      }
      case token_wait_option: {
        const auto seconds = parse_duration(value);
        if (!seconds || *seconds > 1e6) {
          problem = bad_value("--token-wait", value, "a duration such as 600, 90s, 10m or 1h, from 0 to 1000000 s");
          return std::nullopt;
        }
        options.token_wait = *seconds;
        break;
      }
      case max_encoded_bytes_option: {
        const auto bytes = whole_number(value, 0, static_cast<long long>(INT64_MAX));
        if (!bytes) {
          problem = bad_value("--max-encoded-bytes", value, "a whole number of bytes");
          return std::nullopt;
        }
        options.max_encoded_bytes = static_cast<std::uint64_t>(*bytes);
        break;
      }
      case skip_done_option:
        options.skip_done = value;
        break;
      case follow_option:
        options.follow = true;
        break;
      case follow_links_option:
        options.follow_links = true;
        break;
      case status_every_option: {
        const auto seconds = parse_duration(value);
        if (!seconds) {
          problem = bad_value("--status-every", value, "a duration such as 300, 30s, 5m or 1h, or 0 for none");
          return std::nullopt;
        }
        options.status_every = *seconds;
        break;
      }
      case db_wait_option:
      case db_lease_option: {
        const char* name = option == db_wait_option ? "--db-wait" : "--db-lease";
        const auto seconds = parse_duration(value);
        if (!seconds || (option == db_lease_option && *seconds < 3)) {
          problem = bad_value(name, value,
                              option == db_wait_option ? "a time such as 600, 90s, 10m or 1h"
                                                       : "a time of at least 3 s, such as 60, 90s or 2m");
          return std::nullopt;
        }
        (option == db_wait_option ? options.db_wait : options.db_lease) = *seconds;
        break;
      }
      case fleet_rate_option: {
        const auto rate = positive_decimal(value);
        if (!rate || *rate > 1e6) {
          problem = bad_value("--fleet-rate", value, "attempts per second, a decimal number above 0");
          return std::nullopt;
        }
        options.fleet_rate = *rate;
        break;
      }
      case same_content_once_option:
        options.same_content_once = true;
        break;
      case fleet_quota_option:
        if (*value == '\0') {
          problem = "--fleet-quota needs a value";
          return std::nullopt;
        }
        options.fleet_quota = value;
        break;
      case db_option:
      case move_done_option:
        if (*value == '\0') {
          problem = std::string(option == db_option ? "--db" : "--move-done") + " needs a value";
          return std::nullopt;
        }
        (option == db_option ? options.db : options.move_done) = value;
        break;
      case answer_error_member_option:
        if (*value == '\0') {
          problem = "--answer-error-member needs a member's name";
          return std::nullopt;
        }
        // The first one named replaces the defaults.
        if (!members_named) options.answer_error_members.clear();
        members_named = true;
        options.answer_error_members.emplace_back(value);
        break;
      case no_answer_errors_option:
        no_answer_errors = true;
        break;
      case retry_answer_error_option:
        options.retry_answer_errors.emplace_back(value);
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        options.help = true;
        break;
      case version_option:
        options.version = true;
        break;
      default:
        problem = option == ':' ? "option " + option_named(argc, argv, optopt) + " needs a value"
                                : "unknown option " + option_named(argc, argv, optopt);
        return std::nullopt;
    }
  }
  for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
  if (!options.help && !options.version && options.paths.empty()) {
    problem = "no PATH given: name photos, directories or - for a list on standard input";
    return std::nullopt;
  }
  const bool shared_db = is_postgres_target(options.db);
  if (options.fleet_rate > 0 && !shared_db) {
    problem = "--fleet-rate shares a rate through a PostgreSQL database: it needs --db postgresql://...";
    return std::nullopt;
  }
  if (options.same_content_once && !shared_db) {
    problem = "--same-content-once keeps what was sent by content in a PostgreSQL database: it needs --db postgresql://...";
    return std::nullopt;
  }
  if (!options.fleet_quota.empty() && options.fleet_rate == 0) {
    problem = "--fleet-quota names the quota of --fleet-rate, which is not given";
    return std::nullopt;
  }
  if (no_answer_errors) {
    if (members_named || !options.retry_answer_errors.empty()) {
      problem = std::string("--no-answer-errors turns the rule off; it takes no ") +
                (members_named ? "--answer-error-member" : "--retry-answer-error");
      return std::nullopt;
    }
    options.answer_error_members.clear();
  }
  if (!options.move_done.empty()) {
    for (const std::string& path : options.paths) {
      if (path == "-") {
        problem = "--move-done takes no list on standard input: a listed photo has no root to be relative to";
        return std::nullopt;
      }
    }
  }
  if (options.follow) {
    for (const std::string& path : options.paths) {
      if (path == "-") {
        problem = "--follow watches directories; it takes no list on standard input";
        return std::nullopt;
      }
    }
  }
  return options;
}

std::string usage_text() {
  return "Usage: orv-plate-batch [OPTIONS] PATH...\n"
         "       orv-plate-batch --follow [OPTIONS] DIR...\n"
         "Sends each photo to the plate recognition service and writes one JSON line per photo.\n"
         "\n"
         "PATH is a photo file, a directory (searched for .jpg, .jpeg, .png and .bmp files),\n"
         "or - to read paths from standard input, one a line; each photo is sent as it is found.\n"
         "With --follow the directories are then watched, and each photo closed after writing\n"
         "or moved into them (or a subdirectory) is sent; SIGINT, SIGTERM or SIGHUP ends\n"
         "such a run.\n"
         "\n"
         "Options:\n"
         "  -j, --jobs N               requests at once, 1 to 256 (default 4)\n"
         "  -0, --null                 paths on standard input end in NUL, not in a line end\n"
         "      --rate R               start at most R requests per second (default: no limit)\n"
         "      --retries N            attempts after the first (default 3)\n"
         "      --retry-all            also retry what the service may have done already:\n"
         "                             HTTP 500, 502, 504 and failures after the request was sent\n"
         "      --no-retry-budget      let every photo take all its retries; by default the run\n"
         "                             shares 100 retries (one after a time-out counts twice),\n"
         "                             and each ok photo earns a fifth of one back\n"
         "      --connect-timeout S    seconds to connect (default 10, at most 1000000)\n"
         "      --timeout S            seconds for a whole attempt, and for the first token\n"
         "                             (default 60, at most 1000000)\n"
         "      --token-wait D         while the token endpoint fails, photos wait for a token\n"
         "                             at most D (such as 90s or 10m; default 10m, with --follow\n"
         "                             for as long as the run lasts)\n"
         "      --max-encoded-bytes N  do not send photos whose Base64 text is longer\n"
         "      --skip-done FILE       skip photos recorded ok in FILE, an earlier run's output\n"
         "      --answer-error-member NAME\n"
         "                             a 2xx answer that is a JSON object with NAME at its top level,\n"
         "                             valued other than null, false, 0 or \"\", ends answer_error\n"
         "                             (repeatable; default: error_code and error)\n"
         "      --no-answer-errors     take every 2xx answer as ok\n"
         "      --retry-answer-error VALUE\n"
         "                             retry photos whose answer error has VALUE, as a 429 (repeatable)\n"
         "      --follow               then watch the directories and send new photos as they land\n"
         "      --follow-links         in a searched directory, send the photo a symbolic link leads to\n"
         "                             (by default such a link is a file_error): trusts the writers\n"
         "                             of the directories with every file the run may read\n"
         "      --status-every D       a status line on standard error every D (such as 30s, 5m,\n"
         "                             1h; 0 for none; default 5m with --follow, else none)\n"
         "      --db FILE              keep one row per photo in the SQLite database FILE (made when\n"
         "                             absent), and skip photos it records ok and unchanged\n"
         "      --db postgresql://...  the same in a PostgreSQL database (a libpq URI) that many runs\n"
         "                             share: each photo is claimed, and sent by one run of them\n"
         "      --db-wait T            how long the run waits for a lost PostgreSQL database before it\n"
         "                             ends, e.g. 90s, 10m (default 10m)\n"
         "      --db-lease T           how long a claim outlives a run that died (default 60s)\n"
         "      --fleet-rate R         with a PostgreSQL --db: every run sharing the database and the\n"
         "                             quota starts at most R attempts a second together\n"
         "      --fleet-quota NAME     the quota --fleet-rate shares (default: the service host)\n"
         "      --same-content-once    with a PostgreSQL --db: a photo is known by the SHA-256 of its\n"
         "                             bytes, and a copy of one sent is not sent again\n"
         "      --move-done DIR        move each photo that ended ok, once recorded, into DIR under\n"
         "                             its path relative to the directory it was found in\n"
         "  -q, --quiet                no progress line\n"
         "  -h, --help                 this text\n"
         "      --version              the version\n"
         "\n"
         "Settings: ORV_HOST and ORV_ACCESS_TOKEN in the environment, or instead of the token\n"
         "ORV_CLIENT_ID and ORV_CLIENT_SECRET (or ORV_CLIENT_SECRET_FILE; ORV_CLIENT_AUTH basic\n"
         "or body) to obtain tokens, renewed as they run out and kept in ORV_TOKEN_CACHE (off or\n"
         "an absolute directory; default $XDG_CACHE_HOME/orv when XDG_CACHE_HOME is absolute,\n"
         "else $HOME/.cache/orv); ORV_CA_BUNDLE, when set, names a PEM file of CA certificates\n"
         "trusted in place of the system's. Long options are not abbreviated.\n"
         "Exit status: 0 all photos ok, 1 usage or settings, 2 a photo not ok (answer_error too),\n"
         "75 the PostgreSQL --db stayed away longer than --db-wait (try again later),\n"
         "130 interrupted (with --follow by a second signal only).\n";
}

}  // namespace orv::batch
