/*
 * Checks reading a whole file into a string and reading the rest of a stream. The file tests work
 * in a temporary directory and look at both the return value and the target string.
 */
#include "orv/file_content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"

namespace {

// Put in the target beforehand, so that appended or untouched content shows.
const std::string junk = "junk that must be replaced, never appended to";

class GetFileContent : public testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  orv_test::temp_dir dir_;
};

TEST_F(GetFileContent, ReadsBinaryBytesIntact) {
  // The length is given because the literal starts with a zero byte; the loop then adds each of
  // the 256 byte values.
  std::string bytes("\0\xFF\r\n\x1A\0\xFF", 7);
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string path = write_file("binary.bin", bytes);

  std::string content = junk;
  EXPECT_EQ(orv::get_file_content(path.c_str(), &content), 0);
  EXPECT_EQ(content, bytes);
}

TEST_F(GetFileContent, EmptyFileGivesEmptyContent) {
  const std::string path = write_file("empty", "");
  std::string content = junk;
  EXPECT_EQ(orv::get_file_content(path.c_str(), &content), 0);
  EXPECT_EQ(content, "");
}

// The second path is the directory itself, which exists but cannot be read as a file.
TEST_F(GetFileContent, RefusesWhatItCannotReadWholeAndLeavesTheTarget) {
  for (const std::string& path : {dir_.path() + "/missing", dir_.path()}) {
    std::string content = junk;
    EXPECT_EQ(orv::get_file_content(path.c_str(), &content), -1) << path;
    EXPECT_EQ(content, junk) << path;
  }
}

// Files whose size is unknown up front, such as those under /proc, are still
// read whole.
TEST_F(GetFileContent, ReadsFilesThatReportNoSize) {
  std::string content = junk;
  EXPECT_EQ(orv::get_file_content("/proc/self/status", &content), 0);
  EXPECT_NE(content.find("Name:"), std::string::npos);
}

TEST(GetAll, ReadsFromTheBufferPositionAndKeepsStreamState) {
  std::istringstream in("head:rest of the stream");
  in.ignore(5);
  std::string out = junk;
  EXPECT_EQ(&orv::getall(in, out), &in);
  EXPECT_EQ(out, "rest of the stream");
  // Reading up to the end must not leave the end-of-file flag set.
  EXPECT_TRUE(in.good());
}

}  // namespace
