/*
 * Runs path_under_root on each row of place_cases and compares the answer with the relative path
 * the row expects, each row being a test of its own named after it.
 */
#include "results/move_done.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::batch {

namespace {

struct place_case {
  const char* name;
  std::string path;
  std::vector<std::string> roots;
  std::string under;
};

// The longest root that holds the path is cut off: with drop and drop/cam1, drop/cam1/a.jpg leaves
// a.jpg. A root must end at a slash in the path, so drop does not hold drop2/a.jpg, and the file
// name alone remains.
const place_case place_cases[] = {
    {"UnderItsRoot", "drop/cam1/a.jpg", {"drop"}, "cam1/a.jpg"},
    {"RootGivenWithASlash", "drop/cam1/a.jpg", {"drop/"}, "cam1/a.jpg"},
    {"TheLongestRootThatHoldsIt", "drop/cam1/a.jpg", {"drop", "drop/cam1"}, "a.jpg"},
    {"APrefixOfANameIsNoRoot", "drop2/a.jpg", {"drop"}, "a.jpg"},
    {"NamedOnItsOwn", "/srv/x/b.jpg", {"/srv/x/b.jpg", "drop"}, "b.jpg"},
    {"NamedOnItsOwnInTheWorkingDirectory", "c.jpg", {"c.jpg"}, "c.jpg"},
    {"AbsoluteRoot", "/srv/drop/2026/12/25/d.jpg", {"/srv/drop"}, "2026/12/25/d.jpg"},
};

void PrintTo(const place_case& c, std::ostream* out) { *out << c.name; }

class PathUnderRoot : public testing::TestWithParam<place_case> {};

TEST_P(PathUnderRoot, IsRelativeToTheDirectoryItWasFoundIn) {
  EXPECT_EQ(path_under_root(GetParam().path, GetParam().roots), GetParam().under);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathUnderRoot, testing::ValuesIn(place_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
