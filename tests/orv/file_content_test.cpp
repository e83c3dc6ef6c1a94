#include "orv/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>

#include "temp_dir.h"

namespace {

const std::string junk = "junk that must be replaced, never appended to";

class GetFileContent : public testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  orv_test::temp_dir dir_;
};

TEST_F(GetFileContent, ReadsBinaryBytesIntact) {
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

TEST_F(GetFileContent, RefusesWhatItCannotReadWholeAndLeavesTheTarget) {
  const std::pair<std::string, int> cases[] = {{dir_.path() + "/missing", ENOENT}, {dir_.path(), EINVAL}};
  for (const auto& [path, cause] : cases) {
    std::string content = junk;
    errno = 0;
    EXPECT_EQ(orv::get_file_content(path.c_str(), &content), -1) << path;
    EXPECT_EQ(errno, cause) << path;
    EXPECT_EQ(content, junk) << path;
  }
}

// Far beyond what a call that does not wait needs; reached only by one that
// waits for a writer, which is then given one so that the test still ends.
constexpr auto wait_bound = std::chrono::seconds(10);

TEST_F(GetFileContent, RefusesAtOnceWhatIsNotARegularFile) {
  const std::string fifo = dir_.path() + "/plate.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link_to_fifo = dir_.path() + "/plate-link.jpg";
  std::filesystem::create_symlink(fifo, link_to_fifo);

  for (const std::string& path : {fifo, link_to_fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    std::string content = junk;
    auto call = std::async(std::launch::async, [&] {
      const int result = orv::get_file_content(path.c_str(), &content);
      return std::pair(result, errno);
    });
    const bool returned_alone = call.wait_for(wait_bound) == std::future_status::ready;
    if (!returned_alone) {
      // Opening a FIFO for reading and writing never waits on Linux, and it
      // lets the waiting open through.
      const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const auto [result, cause] = call.get();
    EXPECT_TRUE(returned_alone) << "waited for a writer";
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cause, EINVAL);
    EXPECT_EQ(content, junk);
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
  EXPECT_TRUE(in.good());
}

}  // namespace
