#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reads/plate_text.h"
#include "reads/watch_index.h"
#include "reads/watch_list.h"

namespace orv::batch {

namespace {

// A read against a list of one entry. `distance` is what the match reports,
// in edits (a confused character counts a half); no value: no match.
struct match_case {
  const char* read;
  const char* entry;
  double max_distance;
  std::optional<double> distance;
};

std::optional<double> decided(const match_case& given) {
  std::vector<watch_entry> entries;
  std::string problem;
  const std::string list = std::string(given.entry) + ",label\n";
  if (!read_watch_list(list, "list", entries, problem)) ADD_FAILURE() << problem;
  const watch_index index(std::move(entries), static_cast<half_edits>(given.max_distance * half_edits_per_edit));
  const auto read = normalized_plate(given.read);
  if (!read) return std::nullopt;
  const auto match = index.decide(*read, "gate");
  if (!match) return std::nullopt;
  return static_cast<double>(match->distance) / half_edits_per_edit;
}

class WatchMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(WatchMatch, DecidesAsLabelled) { EXPECT_EQ(decided(GetParam()), GetParam().distance); }

const match_case match_cases[] = {
    // Exact, after normalising both sides.
    {"AB123CD", "AB123CD", 1, 0},
    {"ab123cd", "AB123CD", 1, 0},
    {"AB 123 CD", "AB123CD", 1, 0},
    {"AB-123-CD", "ab 123 cd", 1, 0},
    {"AB.123.CD", "AB123CD", 0, 0},
    {"AB\u00b7123\u00b7CD", "AB123CD", 0, 0},
    {"\uff21\uff22\uff11\uff12\uff13\uff23\uff24", "AB123CD", 0, 0},
    {"AB\u2013123", "AB-123", 0, 0},
    {"AB123CD", "AB123CE", 0, std::nullopt},
    // Each confusion group, both ways: half an edit.
    {"AB123C0", "AB123CO", 1, 0.5},
    {"AB123CO", "AB123C0", 1, 0.5},
    {"AB123CD", "AB123C0", 1, 0.5},
    {"AB123CQ", "AB123CD", 1, 0.5},
    {"AB123CQ", "AB123CO", 1, 0.5},
    {"0B123CD", "QB123CD", 1, 0.5},
    {"AB1Z3CD", "AB123CD", 1, 0.5},
    {"AB123CD", "AB1Z3CD", 1, 0.5},
    {"A8123CD", "AB123CD", 1, 0.5},
    {"AB123CD", "A8123CD", 1, 0.5},
    {"AB12SCD", "AB125CD", 1, 0.5},
    {"AB125CD", "AB12SCD", 1, 0.5},
    {"AB1236D", "AB123GD", 1, 0.5},
    {"AB123GD", "AB1236D", 1, 0.5},
    {"ABI23CD", "AB123CD", 1, 0.5},
    {"ABL23CD", "AB123CD", 1, 0.5},
    {"ABL23CD", "ABI23CD", 1, 0.5},
    {"AB123CD", "ABL23CD", 1, 0.5},
    // Confusions are case-blind, since plates are raised first.
    {"ab123co", "AB123C0", 1, 0.5},
    {"abi23cd", "AB123CD", 1, 0.5},
    {"a8i23cd", "AB123CD", 1, 1},
    // Two confusions make one edit.
    {"A8123C0", "AB123CD", 1, 1},
    {"A8I23CD", "AB123CD", 1, 1},
    {"0B12SCD", "DB125CD", 1, 1},
    // Three confusions are more than one edit.
    {"A8I23C0", "AB123CD", 1, std::nullopt},
    {"A8I23C0", "AB123CD", 1.5, 1.5},
    {"A8I2SC0", "AB125CD", 2, 2},
    // Characters that are not confused cost a whole edit.
    {"AB123CE", "AB123CD", 1, 1},
    {"AX123CD", "AB123CD", 1, 1},
    {"AB123CD", "AB124CD", 1, 1},
    {"AB723CD", "AB123CD", 1, 1},
    {"AB163CD", "AB123CD", 1, 1},
    {"AB1Z3CD", "AB1S3CD", 1, 1},
    {"AB8CD", "ABBCD", 1, 0.5},
    {"AB3CD", "AB9CD", 1, 1},
    {"AB0CD", "AB8CD", 1, 1},
    {"UB123CD", "VB123CD", 1, 1},
    {"MB123CD", "NB123CD", 1, 1},
    {"AB123CE", "AB123CF", 0.5, std::nullopt},
    {"AB123CX", "AB123CY", 1, 1},
    {"AB123XY", "AB123CD", 1, std::nullopt},
    {"AB123XY", "AB123CD", 2, 2},
    {"AX1Y3CD", "AB123CD", 1.5, std::nullopt},
    // A confusion and a whole edit together.
    {"A8123CE", "AB123CD", 1, std::nullopt},
    {"A8123CE", "AB123CD", 1.5, 1.5},
    {"A8123CE", "AB123CD", 2, 1.5},
    // Lengths: a character more or less is one edit.
    {"AB123C", "AB123CD", 1, 1},
    {"AB123CDX", "AB123CD", 1, 1},
    {"B123CD", "AB123CD", 1, 1},
    {"XAB123CD", "AB123CD", 1, 1},
    {"AB1234CD", "AB123CD", 1, 1},
    {"AB13CD", "AB123CD", 1, 1},
    {"AB12CD", "AB123CD", 1, 1},
    {"AB1CD", "AB123CD", 1, std::nullopt},
    {"AB1CD", "AB123CD", 2, 2},
    {"AB123CDXY", "AB123CD", 1, std::nullopt},
    {"AB123CDXY", "AB123CD", 2, 2},
    {"A", "AB", 1, 1},
    {"A", "B", 1, 1},
    {"8", "B", 1, 0.5},
    {"AB", "ABCDEFGH", 1, std::nullopt},
    // A missing character beside a confusion.
    {"A8123C", "AB123CD", 1, std::nullopt},
    {"A8123C", "AB123CD", 1.5, 1.5},
    {"AB123C0X", "AB123CD", 1.5, 1.5},
    // Swapped neighbours are two edits, not one.
    {"AB132CD", "AB123CD", 1, std::nullopt},
    {"AB132CD", "AB123CD", 2, 2},
    {"BA123CD", "AB123CD", 1.5, std::nullopt},
    // Distance 0 asks for the exact plate only.
    {"AB123C0", "AB123CO", 0, std::nullopt},
    {"AB123C0", "AB123CO", 0.5, 0.5},
    {"AB123CD", "AB123CD", 0, 0},
    {"AB123C", "AB123CD", 0.5, std::nullopt},
    // Separators and case on the list's side too.
    {"AB123CD", " ab-123 cd ", 0, 0},
    {"AB123CD", "a.b.1.2.3.c.d", 0, 0},
    {"AB123CO", "ab 123 c0", 1, 0.5},
    // Plates in other scripts: exact, and one edit, but no Latin confusion.
    {"\u0410123\u0412\u0421", "\u0410123\u0412\u0421", 1, 0},
    {"\u0410 123 \u0412\u0421", "\u0410123\u0412\u0421", 0, 0},
    {"\u0410123\u0412\u0422", "\u0410123\u0412\u0421", 1, 1},
    {"\u0410123\u0412", "\u0410123\u0412\u0421", 1, 1},
    {"\u0412123\u0412\u0421", "B123\u0412\u0421", 1, 1},
    {"A123\u0412\u0421", "\u0410123\u0412\u0421", 1, 1},
    {"\u0410123\u0412\u0421", "A123BC", 1, std::nullopt},
    {"\u0410123\u0412\u0421", "A123BC", 3, 3},
    {"\u54c1\u5ddd500\u30551234", "\u54c1\u5ddd 500 \u3055 12-34", 0, 0},
    {"\u54c1\u5ddd500\u30551235", "\u54c1\u5ddd500\u30551234", 1, 1},
    {"\u54c1\u5ddd500\u30571234", "\u54c1\u5ddd500\u30551234", 1, 1},
    {"\u54c1\u5ddd5OO\u30551234", "\u54c1\u5ddd500\u30551234", 1, 1},
    {"12\uac00 3456", "12\uac003456", 0, 0},
    {"12\uac003456", "12\ub0983456", 1, 1},
    {"12\uac0034S6", "12\uac003456", 1, 0.5},
    {"\uff76\uff85123", "\u30ab\u30ca123", 0, 0},
    {"\u0661\u0662\u0663", "\u0661\u0662\u0663", 0, 0},
    {"\u0661\u0662\u0663", "123", 1, std::nullopt},
    // Full-width forms are their plain letters before any distance.
    {"\uff21\uff22\uff11\uff12\uff13\uff23\uff2f", "AB123C0", 1, 0.5},
    {"AB123C\uff10", "AB123CO", 1, 0.5},
    // Patterns: whole plate, exact, case as normalised.
    {"AB123CD", "/AB[0-9]{3}CD/", 1, 0},
    {"ab 123 cd", "/AB[0-9]{3}CD/", 1, 0},
    {"XAB123CD", "/AB[0-9]{3}CD/", 1, std::nullopt},
    {"AB123CDX", "/AB[0-9]{3}CD/", 1, std::nullopt},
    {"AB12CD", "/AB[0-9]{3}CD/", 1, std::nullopt},
    {"AB123C0", "/AB[0-9]{3}CD/", 1, std::nullopt},
    {"AB123CD", "/ab[0-9]{3}cd/", 1, std::nullopt},
    {"AB123CD", "/(?i)ab[0-9]{3}cd/", 1, 0},
    {"\u0410123\u0412\u0421", "/\u0410[0-9]+.*/", 0, 0},
    {"AB123CD", "/.*/", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, WatchMatch, ::testing::ValuesIn(match_cases));

}  // namespace

}  // namespace orv::batch
