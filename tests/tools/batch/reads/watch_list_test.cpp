#include "reads/watch_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "reads/plate_text.h"
#include "reads/watch_index.h"
#include "reads/watch_lists.h"
#include "temp_dir.h"

namespace orv::batch {

namespace {

std::vector<watch_entry> read_or_fail(const std::string& text) {
  std::vector<watch_entry> entries;
  std::string problem;
  EXPECT_TRUE(read_watch_list(text, "cars.txt", entries, problem)) << problem;
  return entries;
}

TEST(WatchListReads, PlatesPatternsLabelsCamerasAndComments) {
  const auto entries = read_or_fail(
      "# staff\n"
      "\n"
      "ab-123 cd\n"
      "  XY 99 Z , Visitor \n"
      "K1,,gate,exit\n"
      "/AB[0-9]+\\/X,Y/,pattern,gate\n"
      "/^Q.*/\n");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].written, "ab-123 cd");
  EXPECT_EQ(entries[0].normalized, "AB123CD");
  EXPECT_EQ(entries[0].label, "");
  EXPECT_EQ(entries[0].where, "cars.txt:3");
  EXPECT_EQ(entries[1].normalized, "XY99Z");
  EXPECT_EQ(entries[1].label, "Visitor");
  EXPECT_EQ(entries[2].cameras, (std::vector<std::string>{"gate", "exit"}));
  EXPECT_TRUE(entries[3].is_pattern);
  EXPECT_EQ(entries[3].written, "AB[0-9]+\\/X,Y");
  EXPECT_EQ(entries[3].label, "pattern");
  EXPECT_EQ(entries[3].cameras, (std::vector<std::string>{"gate"}));
  EXPECT_EQ(entries[4].written, "^Q.*");
  EXPECT_TRUE(entries[4].cameras.empty());
}

TEST(WatchListRefuses, ALineThatCannotBeUsedByFileAndLine) {
  const struct {
    const char* text;
    const char* problem;
  } cases[] = {
      {"AB1\n/AB(/\n", "cars.txt:2: the pattern cannot be used: "},
      {"/AB\n", "cars.txt:1: a pattern opened with \"/\" is not closed"},
      {"/AB/x\n", "cars.txt:1: a pattern's closing \"/\" is followed by a comma or nothing"},
      {"//,empty\n", "cars.txt:1: the pattern is empty"},
      {"AB1\n\n - ,label\n", "cars.txt:3: the entry has no plate"},
      {"AB1,label,gate,,exit\n", "cars.txt:1: a camera's name is empty"},
      {"AB\xff\n", "cars.txt:1: the plate is not UTF-8"},
  };
  for (const auto& given : cases) {
    std::vector<watch_entry> entries(1);
    std::string problem;
    EXPECT_FALSE(read_watch_list(given.text, "cars.txt", entries, problem)) << given.text;
    EXPECT_EQ(problem.substr(0, std::string(given.problem).size()), given.problem) << problem;
    EXPECT_EQ(entries.size(), 1u) << "a refused list adds nothing";
  }
}

TEST(WatchIndexDecides, NearestEntryWinsThenTheFirstOfTheLists) {
  const watch_index index(read_or_fail("AB123C0,confused\n"
                                       "AB123CE,one edit\n"
                                       "AB123CD,first exact,gate\n"
                                       "AB123CD,second exact\n"
                                       "/AB123C./,pattern\n"),
                          half_edits_per_edit);
  const auto at_gate = index.decide("AB123CD", "gate");
  ASSERT_TRUE(at_gate);
  EXPECT_EQ(index.entry(at_gate->entry).label, "first exact");
  // The first exact entry names another camera; the pattern, as exact, comes later than the second.
  const auto at_exit = index.decide("AB123CD", "exit");
  ASSERT_TRUE(at_exit);
  EXPECT_EQ(index.entry(at_exit->entry).label, "second exact");
  const auto confused = index.decide("AB123CQ", "exit");
  ASSERT_TRUE(confused);
  EXPECT_EQ(index.entry(confused->entry).label, "pattern") << "an exact pattern beats a confused plate";
  const auto near = index.decide("AB123CX", "exit");
  ASSERT_TRUE(near);
  EXPECT_EQ(index.entry(near->entry).label, "pattern");
  EXPECT_FALSE(index.decide("ZZ999", "exit"));
}

// The index against a scan of every entry, over lists and reads made at
// random from an alphabet rich in confusions: the same entry, or one as
// near and earlier, for every read.
TEST(WatchIndexDecides, AsAScanOfEveryEntryWould) {
  std::mt19937 random(20270104);
  const std::u32string alphabet = U"0ODQ1IL2Z5S6G8BAX7\u0410";
  const auto plate = [&](std::size_t shortest, std::size_t longest) {
    std::u32string text;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(shortest, longest)(random);
    for (std::size_t i = 0; i < length; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    return text;
  };
  const auto utf8 = [](const std::u32string& text) {
    std::string bytes;
    for (const char32_t c : text) {
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return bytes;
  };
  for (const half_edits max_distance : {0u, 1u, 2u, 3u, 4u}) {
    std::string list;
    for (int i = 0; i < 300; ++i) list += utf8(plate(1, 5)) + "\n";
    const auto entries = read_or_fail(list);
    const watch_index index(entries, max_distance);
    for (int i = 0; i < 300; ++i) {
      const std::string read = *normalized_plate(utf8(plate(1, 6)));
      std::optional<watch_match> scanned;
      for (std::size_t position = 0; position < entries.size(); ++position) {
        const half_edits distance =
            plate_distance(code_points_of(read), code_points_of(entries[position].normalized), max_distance);
        if (distance <= max_distance && (!scanned || distance < scanned->distance)) {
          scanned = watch_match{position, distance};
        }
      }
      const auto indexed = index.decide(read, "gate");
      ASSERT_EQ(indexed.has_value(), scanned.has_value()) << read << " at " << max_distance;
      if (scanned) {
        EXPECT_EQ(indexed->distance, scanned->distance) << read;
        EXPECT_EQ(indexed->entry, scanned->entry) << read;
      }
    }
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(WatchListsReload, ChangedInPlaceOrRenamedOverAndABrokenChangeKeepsTheListInForce) {
  const orv_test::temp_dir directory;
  const std::string list = directory.path() + "/cars.txt";
  write_file(list, "AB123CD,first\n");
  std::vector<std::string> notices;
  std::string problem;
  auto lists = watch_lists::open({list}, half_edits_per_edit, [&](const std::string& text) { notices.push_back(text); },
                                 problem);
  ASSERT_TRUE(lists) << problem;
  const auto label_of = [&](const char* read) -> std::string {
    const auto index = lists->current();
    const auto match = index->decide(read, "gate");
    return match ? index->entry(match->entry).label : "none";
  };
  EXPECT_EQ(label_of("AB123CD"), "first");

  write_file(list, "AB123CD,in place\nXY1,added\n");
  lists->reload_if_changed();
  EXPECT_EQ(label_of("XY1"), "added");

  write_file(directory.path() + "/new.txt", "AB123CD,renamed over\n");
  ASSERT_EQ(::rename((directory.path() + "/new.txt").c_str(), list.c_str()), 0);
  lists->reload_if_changed();
  EXPECT_EQ(label_of("AB123CD"), "renamed over");
  EXPECT_EQ(label_of("XY1"), "none");

  write_file(list, "AB123CD,broken\n/(/\n");
  lists->reload_if_changed();
  lists->reload_if_changed();
  EXPECT_EQ(label_of("AB123CD"), "renamed over");
  ASSERT_EQ(notices.size(), 1u) << "said once while the file stays as it is";
  EXPECT_NE(notices[0].find(list + ":2: the pattern cannot be used"), std::string::npos) << notices[0];
}

TEST(WatchListsOpen, RefusesAListThatCannotBeUsed) {
  const orv_test::temp_dir directory;
  const std::string list = directory.path() + "/cars.txt";
  write_file(list, "AB1\n/[/\n");
  std::string problem;
  EXPECT_FALSE(watch_lists::open({list}, 2, nullptr, problem));
  EXPECT_NE(problem.find("cars.txt:2:"), std::string::npos) << problem;
  EXPECT_FALSE(watch_lists::open({directory.path() + "/missing.txt"}, 2, nullptr, problem));
  EXPECT_NE(problem.find("missing.txt: No such file or directory"), std::string::npos) << problem;
}

}  // namespace

}  // namespace orv::batch
