#include "results/done_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace orv::batch {

namespace {

const std::string ok_line =
    R"({"path":"cam/a.jpg","status":"ok","http_status":200,"curl_code":0,"attempts":1,"ms":5,"answer":{"plate":"A12345"}})";

done_record read_file_holding(const std::string& content) {
  const orv_test::temp_dir directory;
  const std::string file = directory.path() + "/done.jsonl";
  std::ofstream(file, std::ios::binary) << content;
  done_record done;
  std::string problem;
  EXPECT_TRUE(read_done_paths(file, done, problem)) << problem;
  return done;
}

TEST(ReadDonePaths, TakesAnOkLineWithItsLineEnd) {
  const done_record done = read_file_holding(ok_line + "\n");
  EXPECT_TRUE(is_done_by_path(done, "cam/a.jpg"));
  EXPECT_FALSE(is_done_by_path(done, "cam/b.jpg"));
  EXPECT_FALSE(done.ends_mid_line);
}

// The write of the line may have been cut off right before its line end: the
// record parses whole, but the photo is not known to be done, and the next run
// appends to the same file behind it.
TEST(ReadDonePaths, IgnoresAWholeOkRecordWithoutItsLineEnd) {
  const done_record done = read_file_holding(ok_line);
  EXPECT_FALSE(is_done_by_path(done, "cam/a.jpg"));
  EXPECT_TRUE(done.ends_mid_line);
}

// A record with its file's facts is done only for a file that still has
// them; one without any matches by path, as older runs wrote them; one with
// half of them or an unreadable one is taken for nothing.
TEST(ReadDonePaths, MatchesARecordWithFileFactsOnlyWhileTheFileHasThem) {
  const std::string with_facts =
      R"({"path":"cam/b.jpg","size":1234,"mtime":"2026-12-25T02:21:07.123456789Z","status":"ok","http_status":200})";
  const std::string size_only = R"({"path":"cam/c.jpg","size":1234,"status":"ok"})";
  const std::string bad_mtime = R"({"path":"cam/d.jpg","size":1,"mtime":"yesterday","status":"ok"})";
  const done_record done = read_file_holding(ok_line + "\n" + with_facts + "\n" + size_only + "\n" + bad_mtime + "\n");
  const file_facts recorded{1234, 1798165267, 123456789};
  EXPECT_TRUE(is_done(done, "cam/b.jpg", recorded));
  EXPECT_FALSE(is_done_by_path(done, "cam/b.jpg"));
  EXPECT_FALSE(is_done(done, "cam/b.jpg", std::nullopt));
  EXPECT_FALSE(is_done(done, "cam/b.jpg", file_facts{1235, 1798165267, 123456789}));
  EXPECT_FALSE(is_done(done, "cam/b.jpg", file_facts{1234, 1798165267, 123456788}));
  EXPECT_FALSE(is_done(done, "cam/b.jpg", file_facts{1234, 1798165268, 123456789}));
  EXPECT_FALSE(is_done(done, "cam/B.jpg", recorded));
  EXPECT_TRUE(is_done(done, "cam/a.jpg", file_facts{1, 2, 3}));
  EXPECT_TRUE(is_done(done, "cam/a.jpg", std::nullopt));
  EXPECT_FALSE(is_done(done, "cam/c.jpg", file_facts{1234, 0, 0}));
  EXPECT_FALSE(is_done_by_path(done, "cam/c.jpg"));
  EXPECT_FALSE(is_done_by_path(done, "cam/d.jpg"));
}

// /dev/zero as the record file once grew the tool by gigabytes: a line
// past 64 KiB ends the reading with its number, whether or not it ends.
TEST(ReadDonePaths, RefusesALineLongerThan64KiBNamingItsNumber) {
  const orv_test::temp_dir directory;
  const std::string longest = R"({"path":")" + std::string(max_record_line - 11, 'x') + R"("})";
  ASSERT_EQ(longest.size(), max_record_line);
  const struct {
    const char* name;
    std::string content;
    bool taken;
  } cases[] = {
      {"longest_taken", ok_line + "\n" + longest + "\n", true},
      {"one_byte_more", ok_line + "\n" + ok_line + "\n" + longest + "x\n" + ok_line + "\n", false},
      {"unended", ok_line + "\n\n" + std::string(3 * max_record_line, '\0'), false},
  };
  for (const auto& c : cases) {
    const std::string file = directory.path() + "/" + c.name + ".jsonl";
    std::ofstream(file, std::ios::binary) << c.content;
    done_record done;
    std::string problem;
    EXPECT_EQ(read_done_paths(file, done, problem), c.taken) << c.name;
    if (!c.taken) {
      EXPECT_NE(problem.find(file), std::string::npos) << problem;
      EXPECT_NE(problem.find("line 3 is longer than 64 KiB"), std::string::npos) << problem;
    }
  }
}

}  // namespace

}  // namespace orv::batch
