/*
 * Turns the command line into a batch_options, or into one message about the first problem found.
 * parse_options first has the long options checked, then walks the arguments with getopt_long,
 * converting each value through the small strict parsers above it, and last checks rules that span
 * several options, which can be judged only once the whole line is read. Option lists, bounds and
 * help text come from the manual page, so parser and help share one source. A repeated option
 * overwrites its earlier value, except for the repeatable ones, which append to a list.
 */
#include "options/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "command_line.h"
#include "option_codes.h"
#include "reads/answer_pointer.h"
#include "results/utf8.h"
#include "store/postgres_target.h"
#include "tool_manual.h"

namespace orv::batch {

namespace {

// Bound during static initialisation, which works in whatever order files are initialised because
// the manual behind it is a compile-time constant.
const tool_manual::manual& page = tool_manual::batch_manual();

// A whole decimal integer in [low, high]; nothing else, not even spaces.
std::optional<long long> whole_number(const char* text, long long low, long long high) {
  // strtoll would skip leading spaces and take a sign; asking for a digit first refuses " 4",
  // "+4", "-4" and the empty text.
  if (*text < '0' || *text > '9') return std::nullopt;
  // strtoll reports overflow through errno and leaves it alone on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // *end refuses trailing text: "4x" stops at the x. Both bounds are inclusive, so for --jobs 1
  // and 256 pass while 0 and 257 do not.
  if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// A plain decimal number such as 2, 0.5 or 10.25, greater than zero. The
// hexadecimal forms, "inf" and "nan" strtod would take are not numbers here.
std::optional<double> positive_decimal(const char* text) {
  // The text is checked character by character before strtod sees it: digits and at most one
  // point. "5." and ".5" pass, while "1e3", "-1" and "1.2.3" do not.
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
  // Refuses the empty text and a lone ".", which the loop lets through.
  if (!digits) return std::nullopt;
  const double value = std::strtod(text, nullptr);
  // A long enough row of digits overflows to infinity, and "0.0" is zero; both are refused here.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

// Gives seconds from a number with an optional s, m or h: "90" is 90, "10m" is 10 * 60 = 600 and
// "1.5h" is 5400. Zero is taken only as "0" or "off", ahead of positive_decimal, which refuses it;
// "0s" is therefore an error. A unit alone, such as "m", leaves an empty number and is refused
// too.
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
  // The ceiling is 366 days, 31,622,400 seconds: "8784h" is just accepted and "8785h" is not.
  // Options with a tighter range check it themselves afterwards.
  if (!value || *value * scale > 366.0 * 24 * 3600) return std::nullopt;
  return *value * scale;
}

namespace {

// The option getopt_long stopped at, as the user wrote it.
std::string option_named(int argc, char* argv[], int short_option) {
  const std::string given = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
  // Drops a value attached with "=", so that "--name=4" is reported as --name.
  if (given.rfind("--", 0) == 0) return given.substr(0, given.find('='));
  if (short_option > 0 && short_option < 128) return std::string("-") + static_cast<char>(short_option);
  return given;
}

// The manual entry's bound is dereferenced unchecked, so these two may be called only with codes
// whose entry has that bound. The cast would drop a fraction, which means the bounds read here
// have to be whole numbers.
long long lowest_of(int code) { return static_cast<long long>(*tool_manual::entry_of(page, code).lowest); }
long long highest_of(int code) { return static_cast<long long>(*tool_manual::entry_of(page, code).highest); }

std::string whole_numbers_of(int code) {
  return "a whole number from " + std::to_string(lowest_of(code)) + " to " + std::to_string(highest_of(code));
}

// With whole_numbers_of('j') as `wanted`, a 0 gives: invalid value '0' for --jobs: a whole number
// from 1 to 256.
std::string bad_value(const char* option, const char* value, const char* wanted) {
  return std::string("invalid value '") + value + "' for " + option + ": " + wanted;
}

// Sets and returns `problem` when `text` is no JSON Pointer.
const std::string& pointer_problem(const char* option, const char* text, std::string& problem) {
  std::string why;
  // The parsed pointer is dropped; this is a check only, and the options keep the text. `problem`
  // is left as it was on success, so callers that test it for being empty need it empty
  // beforehand.
  if (!answer_pointer::parse(text, why)) problem = bad_value(option, text, why.c_str());
  return problem;
}

}  // namespace

std::optional<batch_options> parse_options(int argc, char* argv[], std::string& problem) {
  batch_options options;
  bool members_named = false;
  bool no_answer_errors = false;
  // getopt_long keeps its place between calls; a caller may parse twice.
  // Options may follow PATHs; "--" ends them.
  const std::string short_options = tool_manual::short_options(page);
  const std::vector<option> long_options = tool_manual::long_options(page);
  // `problem` is assigned on success as well, which empties whatever the caller passed in. The
  // pointer_problem checks below depend on that.
  if (problem = long_option_problem(argc, argv, short_options.c_str(), long_options.data()); !problem.empty()) {
    return std::nullopt;
  }
  // In glibc, 0 rather than 1 makes getopt_long start afresh and forget its place inside a group
  // of letters. opterr = 0 keeps it from printing messages of its own, since `problem` carries
  // them.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
    if (option == -1) break;
    // Null for an option that takes no value, so only the cases of options declared with one may
    // read it.
    const char* value = optarg;
    switch (option) {
      case 'j': {
        const auto jobs = whole_number(value, lowest_of('j'), highest_of('j'));
        if (!jobs) {
          problem = bad_value("--jobs", value, whole_numbers_of('j').c_str());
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
        const auto retries = whole_number(value, lowest_of(retries_option), highest_of(retries_option));
        if (!retries) {
          problem = bad_value("--retries", value, whole_numbers_of(retries_option).c_str());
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
        // The two time-outs share one case; the name goes along so that a message speaks of the
        // option actually given.
        const char* name = option == timeout_option ? "--timeout" : "--connect-timeout";
        const auto seconds = timeout_seconds(name, value, problem);
        if (!seconds) return std::nullopt;
        (option == timeout_option ? options.timeout : options.connect_timeout) = *seconds;
        break;
      }
      case token_wait_option: {
        const auto seconds = parse_duration(value);
        // The manual's bound of 1,000,000 seconds is tighter than parse_duration's 366 days, so it
        // is checked here. Zero is allowed.
        if (!seconds || *seconds > highest_of(token_wait_option)) {
          problem = bad_value("--token-wait", value, "a duration such as 600, 90s, 10m or 1h, from 0 to 1000000 s");
          return std::nullopt;
        }
        options.token_wait = *seconds;
        break;
      }
      case max_encoded_bytes_option: {
        // The range stops at the signed 64-bit maximum, so the conversion to unsigned below cannot
        // change the value. Zero is a real limit, distinct from no limit, which is the unset
        // optional.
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
        // Only the lease has a lower bound: "--db-wait 0" is accepted, while "--db-lease 0" parses
        // as a duration and is then refused for being under 3 seconds.
        if (!seconds || (option == db_lease_option && *seconds < lowest_of(db_lease_option))) {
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
        // positive_decimal has already refused zero, so a rate that was given is above 0; the
        // checks after the loop use 0 to mean that none was.
        if (!rate || *rate > highest_of(fleet_rate_option)) {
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
        // The checks after the loop take an empty quota for one not given, so an empty value has
        // to be refused here or it would pass unnoticed.
        if (*value == '\0') {
          problem = "--fleet-quota needs a value";
          return std::nullopt;
        }
        options.fleet_quota = value;
        break;
      case db_option:
      case move_done_option:
        // As with the quota, empty means not given for --move-done further down; an empty --db is
        // refused in the same way.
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
        // Only noted here, because the options it conflicts with may still follow on the command
        // line; it is applied after the loop.
        no_answer_errors = true;
        break;
      case retry_answer_error_option:
        options.retry_answer_errors.emplace_back(value);
        break;
      case plate_option: {
        if (!pointer_problem("--plate", value, problem).empty()) return std::nullopt;
        options.plate = value;
        break;
      }
      case field_option:
      case camera_option: {
        const bool field = option == field_option;
        const char* name = field ? "--field" : "--camera";
        const char* equals = std::strchr(value, '=');
        // The split is at the first "=", so a directory may contain others: "gate=/photos/a=b"
        // names gate and /photos/a=b. Both sides must be non-empty.
        if (equals == nullptr || equals == value || equals[1] == '\0') {
          problem = bad_value(name, value, field ? "NAME=POINTER" : "NAME=DIR");
          return std::nullopt;
        }
        std::string named(value, equals);
        if (!is_valid_utf8(named) || named.find_first_of("/\n") != std::string::npos) {
          problem = bad_value(name, value, "a name of UTF-8 text without \"/\"");
          return std::nullopt;
        }
        // A field's right side must parse as a JSON Pointer. A camera's is a directory, which is
        // not looked up here.
        if (field && !pointer_problem("--field", equals + 1, problem).empty()) return std::nullopt;
        (field ? options.fields : options.cameras).emplace_back(std::move(named), equals + 1);
        break;
      }
      case watch_option:
        if (*value == '\0') {
          problem = "--watch needs a file";
          return std::nullopt;
        }
        options.watch_lists.emplace_back(value);
        break;
      case match_distance_option: {
        // "0", an exact match, is a valid distance but positive_decimal refuses zero, so it is
        // taken separately.
        const auto distance = std::string(value) == "0" ? std::optional<double>(0) : positive_decimal(value);
        // Doubling turns halves into whole numbers: 1.5 gives 3 with remainder 0 and passes, while
        // 1.25 gives 2.5 with remainder 0.5 and is refused.
        if (!distance || *distance > highest_of(match_distance_option) || std::fmod(*distance * 2, 1) != 0) {
          problem = bad_value("--match-distance", value, "edits from 0 to 3, in halves, such as 1 or 1.5");
          return std::nullopt;
        }
        options.match_distance = *distance;
        break;
      }
      case format_option:
        if (std::string(value) != "jsonl" && std::string(value) != "csv") {
          problem = bad_value("--format", value, "jsonl or csv");
          return std::nullopt;
        }
        options.csv = std::string(value) == "csv";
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
        // getopt_long tells a missing value (':') from an unknown option ('?') only when the short
        // option string begins with a colon; without one, both would be reported as unknown.
        problem = option == ':' ? "option " + option_named(argc, argv, optopt) + " needs a value"
                                : "unknown option " + option_named(argc, argv, optopt);
        return std::nullopt;
    }
  }
  // getopt_long has by now moved the PATHs behind the options in argv, so what remains from optind
  // on is PATHs, in the order given.
  for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
  // A camera's directory is searched as a PATH is, once however often named.
  for (const auto& [name, directory] : options.cameras) {
    // Compared as text, so "photos" and "photos/" count as two. Doing this before the checks below
    // lets --camera alone satisfy the need for a PATH, and puts camera directories under the same
    // rules as other paths.
    if (std::find(options.paths.begin(), options.paths.end(), directory) == options.paths.end()) {
      options.paths.push_back(directory);
    }
  }
  if (!options.help && !options.version && options.paths.empty()) {
    problem = "no PATH given: name photos, directories or - for a list on standard input";
    return std::nullopt;
  }
  // Decided from the text of --db alone: a SQLite file, or no --db, gives false, and the options
  // that need a database shared between runs are then refused.
  const bool shared_db = is_postgres_target(options.db);
  if (options.fleet_rate > 0 && !shared_db) {
    problem = "--fleet-rate shares a rate through a PostgreSQL database: it needs --db postgresql://...";
    return std::nullopt;
  }
  if (options.same_content_once && !shared_db) {
    problem = "--same-content-once keeps what was sent by content in a PostgreSQL database: it needs --db postgresql://...";
    return std::nullopt;
  }
  // --field and --watch work on what --plate extracts, and may be written before it on the line,
  // so this cannot be judged in the loop. When both were given, the message names --field.
  if (!options.plate && (!options.fields.empty() || !options.watch_lists.empty())) {
    problem = std::string(options.fields.empty() ? "--watch" : "--field") +
              " works on the plates --plate reads out of answers, and --plate is not given";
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
    // Turning the rule off means an empty member list, so this also removes the defaults that
    // stand when no --answer-error-member was given.
    options.answer_error_members.clear();
  }
  if (!options.move_done.empty()) {
    for (const std::string& path : options.paths) {
      // Any "-" among the paths is enough to refuse the run, even beside directories that could be
      // used.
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

std::string usage_text() { return tool_manual::help_text(page); }

}  // namespace orv::batch
