#include "options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

std::optional<batch_options> parse(std::vector<std::string> words, std::string& problem) {
  words.insert(words.begin(), "orv-plate-batch");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(words.size()), argv.data(), problem);
}

TEST(ParseOptions, ReadsEveryOption) {
  std::string problem;
  const auto options = parse({"-j", "16", "--rate", "2.5", "--retries", "0", "--retry-all", "--connect-timeout",
                              "0.5", "--timeout=90", "--max-encoded-bytes", "4096", "--skip-done", "done.jsonl",
                              "-q", "-0", "cam", "-", "--", "-j"},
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

  const auto defaults = parse({"a.jpg"}, problem);
  ASSERT_TRUE(defaults) << problem;
  EXPECT_EQ(defaults->jobs, 4);
  EXPECT_DOUBLE_EQ(defaults->rate, 0);
  EXPECT_EQ(defaults->retry.retries, 3);
  EXPECT_FALSE(defaults->retry.retry_all);
  EXPECT_DOUBLE_EQ(defaults->connect_timeout, 10);
  EXPECT_DOUBLE_EQ(defaults->timeout, 60);
  EXPECT_FALSE(defaults->max_encoded_bytes);
}

TEST(ParseOptions, TakesTimeOutsUpToTheLimit) {
  std::string problem;
  const auto options = parse({"--timeout", "1000000", "--connect-timeout", "1000000.0", "a.jpg"}, problem);
  ASSERT_TRUE(options) << problem;
  EXPECT_DOUBLE_EQ(options->timeout, 1e6);
  EXPECT_DOUBLE_EQ(options->connect_timeout, 1e6);
}

struct usage_case {
  const char* name;
  std::vector<std::string> words;
  const char* problem;
};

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
    {"max_encoded_bytes_with_unit", {"--max-encoded-bytes", "1k", "a.jpg"}, "invalid value '1k' for --max-encoded-bytes: a whole number of bytes"},
    {"unknown_long_option", {"--frobnicate", "a.jpg"}, "unknown option --frobnicate"},
    {"unknown_long_option_with_value", {"--frobnicate=3", "a.jpg"}, "unknown option --frobnicate"},
    {"unknown_short_option", {"-x", "a.jpg"}, "unknown option -x"},
    {"short_option_without_value", {"a.jpg", "-j"}, "option -j needs a value"},
    {"long_option_without_value", {"a.jpg", "--rate"}, "option --rate needs a value"},
    {"flag_given_a_value", {"--retry-all=yes", "a.jpg"}, "unknown option --retry-all"},
    // Long options are never abbreviated, so that no abbreviation changes
    // meaning when an option is added.
    {"abbreviated_long_option", {"--job", "8", "a.jpg"},
     "unknown option --job; options are not abbreviated: did you mean --jobs?"},
    {"ambiguous_abbreviation", {"--re", "a.jpg"},
     "unknown option --re; options are not abbreviated: did you mean --retries or --retry-all?"},
    {"abbreviation_after_a_value_like_an_option", {"--skip-done", "--x", "--foll", "a.jpg"},
     "unknown option --foll; options are not abbreviated: did you mean --follow?"},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const usage_case& c, std::ostream* out) { *out << c.name; }

class UsageError : public testing::TestWithParam<usage_case> {};

TEST_P(UsageError, NamesTheOptionAtFault) {
  std::string problem;
  EXPECT_FALSE(parse(GetParam().words, problem));
  EXPECT_EQ(problem, GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageError, testing::ValuesIn(usage_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
