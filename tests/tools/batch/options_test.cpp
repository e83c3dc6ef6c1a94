/*
 * Runs parse_options on made-up command lines and checks both the options it fills in and the
 * message it leaves for a line it refuses. The parse helper turns a list of words into argv for
 * the tests, except the one on parse_duration, which calls that function directly. Lines that must
 * be taken are checked field by field, with the defaults read from a line that holds only a path.
 * Lines that must be refused stand in usage_cases, and UsageError runs each as a test of its own
 * and compares the whole message.
 */
#include "options/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orv::batch {

namespace {

// Works on its own copy of words, as parse_options takes pointers to writable characters; a row of
// a shared table is left as it was. The pointers in argv lead into that copy, which ends with this
// call, so the options returned must hold their own strings.
std::optional<batch_options> parse(std::vector<std::string> words, std::string& problem) {
  words.insert(words.begin(), "orv-plate-batch");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  // argv ends in a null pointer as main's does, and the count passed on does not include it.
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(words.size()), argv.data(), problem);
}

TEST(ParseOptions, ReadsEveryOption) {
  std::string problem;
  // Values come both as the next word and after an equals sign. A lone - is a path, and -- ends
  // the options without being kept, so the -j after it is a path too and jobs stays 16.
  const auto options = parse({"-j", "16", "--rate", "2.5", "--retries", "0", "--retry-all", "--connect-timeout",
                              "0.5", "--timeout=90", "--max-encoded-bytes", "4096", "--skip-done", "done.jsonl",
                              "-q", "-0", "--status-every", "5m", "cam", "-", "--", "-j"},
                             problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_EQ(options->jobs, 16);
  EXPECT_DOUBLE_EQ(options->rate, 2.5);
  EXPECT_EQ(options->retry.retries, 0);
  EXPECT_TRUE(options->retry.retry_all);
  EXPECT_DOUBLE_EQ(options->connect_timeout, 0.5);
  EXPECT_DOUBLE_EQ(options->timeout, 90);
  EXPECT_EQ(options->max_encoded_bytes, 4096U);
  EXPECT_EQ(options->skip_done, "done.jsonl");
  EXPECT_TRUE(options->quiet);
  EXPECT_TRUE(options->null_separated);
  EXPECT_EQ(options->paths, (std::vector<std::string>{"cam", "-", "-j"}));
  EXPECT_EQ(options->status_every, 300.0);

  const auto defaults = parse({"a.jpg"}, problem);
  ASSERT_TRUE(defaults) << problem;
  EXPECT_EQ(defaults->jobs, 4);
  // A rate of 0 can only mean that none was given, as --rate 0 is refused.
  EXPECT_DOUBLE_EQ(defaults->rate, 0);
  EXPECT_EQ(defaults->retry.retries, 3);
  EXPECT_FALSE(defaults->retry.retry_all);
  EXPECT_DOUBLE_EQ(defaults->connect_timeout, 10);
  EXPECT_DOUBLE_EQ(defaults->timeout, 60);
  // These three are optional values, empty rather than 0 when not given; for --token-wait, 0 is a
  // value of its own.
  EXPECT_FALSE(defaults->max_encoded_bytes);
  EXPECT_FALSE(defaults->token_wait);
  EXPECT_FALSE(defaults->status_every);
  EXPECT_EQ(defaults->answer_error_members, (std::vector<std::string>{"error_code", "error"}));
  EXPECT_TRUE(defaults->retry_answer_errors.empty());
  EXPECT_TRUE(defaults->db.empty());
  EXPECT_TRUE(defaults->move_done.empty());
}

TEST(ParseOptions, ReadsTheStoreAndAnswerErrorOptions) {
  std::string problem;
  // The first member named replaces the defaults; the others add to it.
  const auto options = parse({"--db", "r.sqlite", "--move-done", "done", "--answer-error-member", "err_no",
                              "--answer-error-member=fault", "--retry-answer-error", "18",
                              "--retry-answer-error=quota", "cam"},
                             problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_EQ(options->db, "r.sqlite");
  EXPECT_EQ(options->move_done, "done");
  EXPECT_EQ(options->answer_error_members, (std::vector<std::string>{"err_no", "fault"}));
  // The values are kept as text in the order given, the number 18 included.
  EXPECT_EQ(options->retry_answer_errors, (std::vector<std::string>{"18", "quota"}));

  // The list ends up empty here, not at its defaults of error_code and error, and an empty list is
  // how the rule being off shows.
  const auto off = parse({"--no-answer-errors", "cam"}, problem);
  ASSERT_TRUE(off) << problem;
  EXPECT_TRUE(off->answer_error_members.empty());
}

// A bare number is seconds, and s, m and h multiply by 1, 60 and 3600, so 1.5h is 5400. Both ends
// of the range, 0 and 1000000 s, are taken.
TEST(ParseOptions, TokenWaitAsADuration) {
  const struct {
    const char* given;
    double seconds;
  } cases[] = {{"600", 600}, {"90s", 90}, {"10m", 600}, {"1.5h", 5400}, {"0.25", 0.25}, {"0", 0}, {"1000000", 1e6}};
  for (const auto& c : cases) {
    std::string problem;
    const auto options = parse({"--token-wait", c.given, "a.jpg"}, problem);
    ASSERT_TRUE(options) << c.given << ": " << problem;
    // Tells a wait of 0 from no wait given, and must hold before the value is read.
    ASSERT_TRUE(options->token_wait) << c.given;
    EXPECT_DOUBLE_EQ(*options->token_wait, c.seconds) << c.given;
  }
}

TEST(ParseOptions, ReadsTheFleetOptions) {
  std::string problem;
  // The fleet options stand on one line with a PostgreSQL --db because the parser refuses
  // --fleet-rate and --same-content-once without it, and --fleet-quota without --fleet-rate.
  const auto options = parse({"--db", "postgresql://orv@db.example/plates", "--db-wait", "90s", "--db-lease",
                              "2m", "--fleet-rate", "50", "--fleet-quota", "site-quota", "--same-content-once",
                              "cam"},
                             problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_EQ(options->db, "postgresql://orv@db.example/plates");
  EXPECT_DOUBLE_EQ(options->db_wait, 90);
  EXPECT_DOUBLE_EQ(options->db_lease, 120);
  EXPECT_DOUBLE_EQ(options->fleet_rate, 50);
  EXPECT_EQ(options->fleet_quota, "site-quota");
  EXPECT_TRUE(options->same_content_once);

  const auto defaults = parse({"a.jpg"}, problem);
  ASSERT_TRUE(defaults) << problem;
  EXPECT_DOUBLE_EQ(defaults->db_wait, 600);
  EXPECT_DOUBLE_EQ(defaults->db_lease, 60);
  EXPECT_DOUBLE_EQ(defaults->fleet_rate, 0);
  EXPECT_FALSE(defaults->same_content_once);

  struct duration {
    const char* text;
    double seconds;
  };
  // Only the first element names its type; the list's type is deduced from it, and the bare braces
  // after it then follow. 90s and 1.5m must give the same 90.
  for (const duration d : {duration{"600", 600}, {"0.5", 0.5}, {"90s", 90}, {"1.5m", 90}, {"10m", 600},
                           {"1h", 3600}}) {
    const auto read = parse({"--db-wait", d.text, "a.jpg"}, problem);
    ASSERT_TRUE(read) << d.text << ": " << problem;
    EXPECT_DOUBLE_EQ(read->db_wait, d.seconds) << d.text;
  }
}

TEST(ParseDuration, TakesSecondsMinutesHoursAndOff) {
  // An empty optional stands for a refusal, while 0 and off are taken and give 0. Zero with a unit
  // is refused, as are an unknown unit, a space before the unit, a sign, an exponent and a unit
  // alone. The longest time taken here is 8784h, which is 31622400 seconds; 8785h is already too
  // long.
  const struct {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"90", 90},    {"30s", 30},  {"5m", 300},        {"1.5h", 5400},     {"0.25s", 0.25},   {"0", 0},
      {"off", 0},    {"8784h", 8784 * 3600.0},        {"8785h", std::nullopt}, {"", std::nullopt},
      {"5 m", std::nullopt}, {"m", std::nullopt}, {"-5m", std::nullopt}, {"5d", std::nullopt},
      {"0s", std::nullopt}, {"1e3", std::nullopt}, {"5mm", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
}

TEST(ParseOptions, TakesTimeOutsUpToTheLimit) {
  std::string problem;
  // The limit itself is taken for both time-outs, also when written with a decimal part; 1000001
  // and 1000000.5 are refused in usage_cases.
  const auto options = parse({"--timeout", "1000000", "--connect-timeout", "1000000.0", "a.jpg"}, problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_DOUBLE_EQ(options->timeout, 1e6);
  EXPECT_DOUBLE_EQ(options->connect_timeout, 1e6);
}

struct usage_case {
  // Ends up in the test's name, so it takes letters, digits and underscores only and must differ
  // from the other rows.
  const char* name;
  std::vector<std::string> words;
  // The whole message, compared character by character: a new wording in the parser means a new
  // one here.
  const char* problem;
};

// Each row but no_path gives a path, so that a missing one cannot be the fault reported. Several
// values lie just outside a limit: 0 and 257 for jobs from 1 to 256, 2 for a lease of at least 3
// s. 300h is 300 * 3600 = 1080000 seconds, above the 1000000 allowed. In the last row --x is the
// value of --skip-done, so the fault to report is --foll.
const usage_case usage_cases[] = {
    {"no_path", {}, "no PATH given: name photos, directories or - for a list on standard input"},
    {"jobs_zero", {"-j", "0", "a.jpg"}, "invalid value '0' for --jobs: a whole number from 1 to 256"},
    {"jobs_too_many", {"--jobs=257", "a.jpg"}, "invalid value '257' for --jobs: a whole number from 1 to 256"},
    {"jobs_not_a_number", {"-j", "4x", "a.jpg"}, "invalid value '4x' for --jobs: a whole number from 1 to 256"},
    {"jobs_negative", {"-j", "-3", "a.jpg"}, "invalid value '-3' for --jobs: a whole number from 1 to 256"},
    {"rate_zero", {"--rate", "0", "a.jpg"}, "invalid value '0' for --rate: requests per second, a decimal number above 0"},
    {"rate_infinite", {"--rate", "inf", "a.jpg"}, "invalid value 'inf' for --rate: requests per second, a decimal number above 0"},
    {"rate_hexadecimal", {"--rate", "0x10", "a.jpg"}, "invalid value '0x10' for --rate: requests per second, a decimal number above 0"},
    {"retries_negative", {"--retries", "-1", "a.jpg"}, "invalid value '-1' for --retries: a whole number from 0 to 100"},
    {"timeout_empty", {"--timeout", "", "a.jpg"}, "invalid value '' for --timeout: seconds, a decimal number above 0 and at most 1000000"},
    {"connect_timeout_two_points", {"--connect-timeout", "1.2.3", "a.jpg"},
     "invalid value '1.2.3' for --connect-timeout: seconds, a decimal number above 0 and at most 1000000"},
    // The manual page's limit for both time-outs: at most 1000000 seconds.
    {"timeout_above_the_limit", {"--timeout", "1000001", "a.jpg"},
     "invalid value '1000001' for --timeout: seconds, a decimal number above 0 and at most 1000000"},
    {"connect_timeout_above_the_limit", {"--connect-timeout=1000000.5", "a.jpg"},
     "invalid value '1000000.5' for --connect-timeout: seconds, a decimal number above 0 and at most 1000000"},
    {"token_wait_negative", {"--token-wait", "-1", "a.jpg"},
     "invalid value '-1' for --token-wait: a duration such as 600, 90s, 10m or 1h, from 0 to 1000000 s"},
    {"token_wait_unknown_unit", {"--token-wait", "10d", "a.jpg"},
     "invalid value '10d' for --token-wait: a duration such as 600, 90s, 10m or 1h, from 0 to 1000000 s"},
    {"token_wait_above_the_limit", {"--token-wait=300h", "a.jpg"},
     "invalid value '300h' for --token-wait: a duration such as 600, 90s, 10m or 1h, from 0 to 1000000 s"},
    {"max_encoded_bytes_with_unit", {"--max-encoded-bytes", "1k", "a.jpg"}, "invalid value '1k' for --max-encoded-bytes: a whole number of bytes"},
    {"db_wait_with_space", {"--db-wait", "10 min", "a.jpg"},
     "invalid value '10 min' for --db-wait: a time such as 600, 90s, 10m or 1h"},
    {"db_wait_days", {"--db-wait", "1d", "a.jpg"}, "invalid value '1d' for --db-wait: a time such as 600, 90s, 10m or 1h"},
    {"db_wait_zero", {"--db-wait", "0s", "a.jpg"}, "invalid value '0s' for --db-wait: a time such as 600, 90s, 10m or 1h"},
    {"db_wait_unit_alone", {"--db-wait", "m", "a.jpg"},
     "invalid value 'm' for --db-wait: a time such as 600, 90s, 10m or 1h"},
    {"db_lease_too_short", {"--db-lease", "2", "a.jpg"},
     "invalid value '2' for --db-lease: a time of at least 3 s, such as 60, 90s or 2m"},
    {"fleet_rate_without_db", {"--fleet-rate", "5", "a.jpg"},
     "--fleet-rate shares a rate through a PostgreSQL database: it needs --db postgresql://..."},
    {"fleet_rate_with_sqlite", {"--fleet-rate", "5", "--db", "results.sqlite", "a.jpg"},
     "--fleet-rate shares a rate through a PostgreSQL database: it needs --db postgresql://..."},
    {"fleet_quota_without_rate", {"--fleet-quota", "q", "--db", "postgres://h/x", "a.jpg"},
     "--fleet-quota names the quota of --fleet-rate, which is not given"},
    {"same_content_with_sqlite", {"--same-content-once", "--db", "results.sqlite", "a.jpg"},
     "--same-content-once keeps what was sent by content in a PostgreSQL database: it needs --db postgresql://..."},
    {"unknown_long_option", {"--frobnicate", "a.jpg"}, "unknown option --frobnicate"},
    {"unknown_long_option_with_value", {"--frobnicate=3", "a.jpg"}, "unknown option --frobnicate"},
    {"unknown_short_option", {"-x", "a.jpg"}, "unknown option -x"},
    {"short_option_without_value", {"a.jpg", "-j"}, "option -j needs a value"},
    {"long_option_without_value", {"a.jpg", "--rate"}, "option --rate needs a value"},
    {"flag_given_a_value", {"--retry-all=yes", "a.jpg"}, "unknown option --retry-all"},
    {"db_empty", {"--db", "", "a.jpg"}, "--db needs a value"},
    {"move_done_with_a_list", {"--move-done", "done", "cam", "-"},
     "--move-done takes no list on standard input: a listed photo has no root to be relative to"},
    {"answer_error_member_empty", {"--answer-error-member=", "a.jpg"}, "--answer-error-member needs a member's name"},
    {"no_answer_errors_with_a_member", {"--no-answer-errors", "--answer-error-member", "e", "a.jpg"},
     "--no-answer-errors turns the rule off; it takes no --answer-error-member"},
    {"no_answer_errors_with_a_retry_value", {"--retry-answer-error", "18", "--no-answer-errors", "a.jpg"},
     "--no-answer-errors turns the rule off; it takes no --retry-answer-error"},
    {"status_every_without_unit_it_knows", {"--status-every", "5d", "a.jpg"},
     "invalid value '5d' for --status-every: a duration such as 300, 30s, 5m or 1h, or 0 for none"},
    // Long options are never abbreviated, so that no abbreviation changes
    // meaning when an option is added.
    {"abbreviated_long_option", {"--job", "8", "a.jpg"},
     "unknown option --job; options are not abbreviated: did you mean --jobs?"},
    {"ambiguous_abbreviation", {"--re", "a.jpg"},
     "unknown option --re; options are not abbreviated: did you mean --retries, --retry-all or "
     "--retry-answer-error?"},
    {"abbreviation_after_a_value_like_an_option", {"--skip-done", "--x", "--foll", "a.jpg"},
     "unknown option --foll; options are not abbreviated: did you mean --follow or --follow-links?"},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const usage_case& c, std::ostream* out) { *out << c.name; }

// Adds nothing to the fixture; it gives the suite a type and a name of its own to run the rows
// under.
class UsageError : public testing::TestWithParam<usage_case> {};

TEST_P(UsageError, NamesTheOptionAtFault) {
  // Starts empty for each row, so a message found in it can only come from this call.
  std::string problem;
  EXPECT_FALSE(parse(GetParam().words, problem));
  EXPECT_EQ(problem, GetParam().problem);
}

// Without the function each test would be named by its row's number; a row's own name stays the
// same when rows are added before it.
INSTANTIATE_TEST_SUITE_P(Cases, UsageError, testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
