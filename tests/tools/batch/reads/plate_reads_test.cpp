#include "reads/plate_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::batch {

namespace {

answer_pointer pointer(const char* text) {
  std::string problem;
  auto parsed = answer_pointer::parse(text, problem);
  EXPECT_TRUE(parsed) << problem;
  return parsed ? *parsed : answer_pointer();
}

read_layout layout_of(const char* plate, std::vector<std::pair<std::string, const char*>> fields) {
  read_layout layout{pointer(plate), {}};
  for (auto& [name, text] : fields) layout.fields.emplace_back(name, pointer(text));
  return layout;
}

// Each read as "plate|normalized|name=value|…".
std::vector<std::string> described(const std::vector<plate_read>& reads) {
  std::vector<std::string> lines;
  for (const auto& read : reads) {
    std::string line = read.plate + "|" + read.normalized;
    for (const auto& [name, value] : read.fields) line += "|" + name + "=" + value;
    lines.push_back(line);
  }
  return lines;
}

TEST(PlateReads, FieldsPairedWithTheirPlateByTheIndexTheStarTook) {
  const auto layout = layout_of("/results/*/plate", {{"score", "/results/*/confidence"},
                                                     {"box", "/results/*/box"},
                                                     {"site", "/site"}});
  const char* answer =
      R"({"site":"north","results":[)"
      R"({"plate":"ab 123-cd","confidence":0.91,"box":[1,2,3,4]},)"
      R"({"confidence":0.2},)"
      R"({"plate":"XY-99","box":{"x":5}}]})";
  EXPECT_EQ(described(reads_of(layout, answer)),
            (std::vector<std::string>{"ab 123-cd|AB123CD|score=0.91|box=[1,2,3,4]|site=\"north\"",
                                      "XY-99|XY99|box={\"x\":5}|site=\"north\""}));
}

TEST(PlateReads, WhatIsNoPlateIsNoReadAndNeverAnError) {
  const auto layout = layout_of("/results/*/plate", {});
  const struct {
    const char* answer;
    std::vector<std::string> reads;
  } cases[] = {
      {R"({"results":[{"plate":7},{"plate":null},{"plate":["A"]},{"plate":"K 1"}]})", {"K 1|K1"}},
      {R"({"results":[{"plate":" - "},{"plate":""},{"plate":"A\u00001"}]})", {}},
      {R"({"results":{"plate":"A1"}})", {}},
      {R"({"other":[]})", {}},
      {"not json", {}},
      {"", {}},
      {R"({"results":[{"plate":"A1"})", {}},
  };
  for (const auto& given : cases) EXPECT_EQ(described(reads_of(layout, given.answer)), given.reads) << given.answer;
}

TEST(PlateReads, APlateWithoutAStarTakesTheFirstFieldOfAnArray) {
  const auto layout = layout_of("/plate", {{"score", "/scores/*"}});
  EXPECT_EQ(described(reads_of(layout, R"({"plate":"A1","scores":[0.5,0.7]})")),
            (std::vector<std::string>{"A1|A1|score=0.5"}));
}

}  // namespace

}  // namespace orv::batch
