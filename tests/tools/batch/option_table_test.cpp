// The table --help, the completions and the docs' check are made from
// states what the parser does: each option is taken, its limits are the
// parser's own, and its default is what a run without it gets.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "options/options.h"
#include "tool_defaults.h"
#include "tool_manual.h"

namespace orv::batch {
namespace {

using tool_manual::option_entry;
using tool_manual::value_kind;

// Runs parse_options on words as a command line, with the program's name put first as argv[0]. The
// name must go in before any pointer is taken, as the insertion moves the strings. An empty result
// means a refusal, and problem then holds the message.
std::optional<batch_options> parse(std::vector<std::string> words, std::string& problem) {
  words.insert(words.begin(), "orv-plate-batch");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(words.size()), argv.data(), problem);
}

// Some options are taken only beside others; a PostgreSQL --db, a
// --fleet-rate and a --plate after the option make every one of them valid.
std::vector<std::string> with_context(std::vector<std::string> words) {
  // photo.jpg is there because the parser refuses a command line that names no path.
  for (const char* word : {"--db", "postgresql://db.invalid/orv", "--fleet-rate", "5", "--plate", "/p", "photo.jpg"}) {
    words.emplace_back(word);
  }
  return words;
}

std::string long_spelling(const option_entry& entry) { return std::string("--") + entry.name; }

std::string number_text(double value) {
  // std::to_string writes six decimals, so there is always a point for the loop to stop at and the
  // zeros of a whole number stay: 1000000.000000 loses its decimals and then its point, while
  // 2.990000 becomes 2.99.
  std::string text = std::to_string(value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// Gives a value the parser should take for the option: a fixed one where the value has a form of
// its own, otherwise one chosen by the entry's kind.
std::string plausible_value(const option_entry& entry) {
  // Values with a shape of their own.
  const std::string name = entry.name;
  if (name == "plate") return "/results/*/plate";
  if (name == "field") return "score=/results/*/score";
  if (name == "camera") return "north=some/where";
  if (name == "format") return "csv";
  switch (entry.kind) {
    case value_kind::number:
    case value_kind::duration:
      // A fixed 1 could lie below an option's lowest limit, so the limit itself is used where
      // there is one.
      return entry.lowest ? number_text(*entry.lowest) : "1";
    case value_kind::file:
    case value_kind::directory:
      return "some/where";
    default:
      return "value";
  }
}

TEST(OptionTable, EveryOptionIsTakenBothWays) {
  for (const option_entry& entry : tool_manual::batch_manual().options) {
    SCOPED_TRACE(entry.name);
    std::vector<std::string> spellings = {long_spelling(entry)};
    if (entry.letter != 0) spellings.push_back(std::string("-") + entry.letter);
    for (const std::string& spelling : spellings) {
      std::string problem;
      std::vector<std::string> words = {spelling};
      if (entry.value != nullptr) words.push_back(plausible_value(entry));
      EXPECT_TRUE(parse(with_context(words), problem)) << spelling << ": " << problem;
    }
  }
}

TEST(OptionTable, LimitsAreTheParsers) {
  for (const option_entry& entry : tool_manual::batch_manual().options) {
    if (!entry.lowest && !entry.highest) continue;
    SCOPED_TRACE(entry.name);
    // Whole numbers step by one; seconds by a hundredth, which every one of
    // them takes.
    const double step = entry.kind == value_kind::duration || entry.highest.value_or(0) >= 1000 ? 0.01 : 1;
    std::string problem;
    for (const std::optional<double>& limit : {entry.lowest, entry.highest}) {
      if (!limit) continue;
      EXPECT_TRUE(parse(with_context({long_spelling(entry), number_text(*limit)}), problem))
          << number_text(*limit) << ": " << problem;
    }
    if (entry.highest) {
      // The first value past the limit must be refused: 256 with a step of 1 gives 257, 1000000
      // with a step of 0.01 gives 1000000.01.
      const std::string above = number_text(*entry.highest + step);
      EXPECT_FALSE(parse(with_context({long_spelling(entry), above}), problem)) << above;
      // The message must name the option by its long form, so that a refusal over another option
      // does not pass for this one.
      EXPECT_NE(problem.find(long_spelling(entry)), std::string::npos) << problem;
    }
    // With a lowest limit of 0 the step would give a negative number, so nothing below is tried; a
    // limit of 1 with a step of 1 tries 0.
    if (entry.lowest && *entry.lowest - step >= 0) {
      const std::string below = number_text(*entry.lowest - step);
      EXPECT_FALSE(parse(with_context({long_spelling(entry), below}), problem)) << below;
      EXPECT_NE(problem.find(long_spelling(entry)), std::string::npos) << problem;
    }
  }
}

TEST(OptionTable, NumericDefaultsAreWhatARunWithoutTheOptionGets) {
  std::string problem;
  const auto defaults = parse({"photo.jpg"}, problem);
  ASSERT_TRUE(defaults) << problem;
  const struct {
    const char* name;
    double value;
  } cases[] = {
      {"jobs", static_cast<double>(defaults->jobs)},
      {"retries", static_cast<double>(defaults->retry.retries)},
      {"connect-timeout", defaults->connect_timeout},
      {"timeout", defaults->timeout},
      {"db-wait", defaults->db_wait},
      {"db-lease", defaults->db_lease},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The pointer stays null when the table has no such entry, and the assertion below then ends
    // the whole test, later rows included.
    const option_entry* found = nullptr;
    for (const option_entry& entry : tool_manual::batch_manual().options) {
      if (std::string(entry.name) == row.name) found = &entry;
    }
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->fallback, nullptr);
    // parse_duration serves for the counts too, as it reads a bare number as it stands: 4 gives 4,
    // and 10m gives 600 to compare with the seconds in the options.
    const std::optional<double> stated = parse_duration(found->fallback);
    ASSERT_TRUE(stated) << found->fallback;
    EXPECT_DOUBLE_EQ(*stated, row.value) << found->fallback;
  }
}

// orv-token keeps no default of its own: without its time-outs it takes the
// tools' defaults, which its table must state.
TEST(OptionTable, TokenToolStatesTheToolsTimeOuts) {
  const struct {
    const char* name;
    std::chrono::milliseconds taken;
  } cases[] = {{"timeout", tool_defaults::timeout}, {"connect-timeout", tool_defaults::connect_timeout}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const option_entry* found = nullptr;
    for (const option_entry& entry : tool_manual::token_manual().options) {
      if (std::string(entry.name) == row.name) found = &entry;
    }
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->fallback, nullptr);
    // The table states seconds and the constants are in milliseconds: 60 in the table stands for
    // 60000.
    EXPECT_EQ(std::stod(found->fallback) * 1000, static_cast<double>(row.taken.count()));
    ASSERT_TRUE(found->highest);
    EXPECT_EQ(*found->highest, tool_defaults::longest_timeout_seconds);
  }
}

TEST(OptionTable, HelpListsEveryOptionWithItsLimitsAndDefault) {
  const std::string help = usage_text();
  for (const option_entry& entry : tool_manual::batch_manual().options) {
    SCOPED_TRACE(entry.name);
    EXPECT_NE(help.find(long_spelling(entry) + (entry.value != nullptr ? std::string(" ") + entry.value : "")),
              std::string::npos);
    if (entry.fallback != nullptr) {
      EXPECT_NE(help.find(entry.fallback), std::string::npos);
    }
    // number_text writes the limit, so the help must spell it in plain digits, 1000000 and not 1e6
    // or 1,000,000.
    if (entry.highest) {
      EXPECT_NE(help.find(number_text(*entry.highest)), std::string::npos);
    }
  }
  for (const auto& exit : tool_manual::batch_manual().exits) {
    // The line start, the two spaces and the space after it make the status match as a whole: 1 is
    // not found in a line for 10.
    EXPECT_NE(help.find("\n  " + std::to_string(exit.status) + " "), std::string::npos) << exit.status;
  }
}

}  // namespace
}  // namespace orv::batch
