#include "done_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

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
  EXPECT_TRUE(is_done(done, "cam/a.jpg"));
  EXPECT_FALSE(is_done(done, "cam/b.jpg"));
  EXPECT_FALSE(done.ends_mid_line);
}

// The write of the line may have been cut off right before its line end: the
// record parses whole, but the photo is not known to be done, and the next run
// appends to the same file behind it.
TEST(ReadDonePaths, IgnoresAWholeOkRecordWithoutItsLineEnd) {
  const done_record done = read_file_holding(ok_line);
  EXPECT_FALSE(is_done(done, "cam/a.jpg"));
  EXPECT_TRUE(done.ends_mid_line);
}

}  // namespace
