/*
 * Checks photo_body as a source of base64 text for an upload: opened on a file or on bytes in
 * memory, read in pieces of different sizes, and moved with seek. The parameterised tests run the
 * same checks on both sources and compare with base64_encode of the whole photo. The tests after
 * them concern files alone: a photo that changes size midway, paths that cannot be opened or are
 * very long, and when the descriptor is released. A body has to be opened before it is read, and
 * once a read has failed the next one must fail too.
 */
#include "engine/photo_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deep_tree.h"
#include "orv/base64.h"
#include "temp_dir.h"

using orv::detail::photo_body;

namespace {

// The slice the body reads at a time, in photo bytes; sizes around its
// multiples are where a seam would show.
constexpr std::size_t slice = 3 * 16 * 1024;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string write_file(const orv_test::temp_dir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.path() + "/" + name;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before its path is handed out. An existing file of that name is emptied first.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string whole_text(const std::string& bytes) {
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size()));
}

// Reads the body to its end in pieces of `piece` characters, as libcurl
// would ask for them.
std::string read_all(photo_body& body, std::size_t piece) {
  std::string text;
  std::string buffer(piece, '#');
  for (;;) {
    const std::size_t n = body.read(buffer.data(), buffer.size());
    if (n == photo_body::failed_read) return text + "<failed: " + body.problem() + ">";
    if (n == 0) return text;
    text.append(buffer, 0, n);
  }
}

// Where the body takes the photo from: its file, or bytes in memory (each in
// a heap block of exactly its size, so that a read past its end is caught
// under AddressSanitizer). Both must give the same text.
struct Source {
  const char* name;
  bool from_file;
};

class PhotoBodySource : public testing::TestWithParam<Source> {
 protected:
  // Opens `body` on `bytes` the way this row's source does.
  void open(photo_body& body, const std::string& bytes) {
    // An ASSERT leaves this function and not the test that called it, which is why callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    if (GetParam().from_file) {
      const std::string path = write_file(dir_, "photo.jpg", bytes);
      std::string problem;
      ASSERT_TRUE(body.open(path, problem)) << problem;
    } else {
      // Replacing held_ frees the bytes of the photo opened before, so a test must be done with
      // one body before it opens the next.
      held_.reset(new char[bytes.size()]);
      std::copy(bytes.begin(), bytes.end(), held_.get());
      ASSERT_TRUE(body.open_bytes({held_.get(), bytes.size()}));
    }
  }

 private:
  orv_test::temp_dir dir_;
  std::unique_ptr<char[]> held_;
};

TEST_P(PhotoBodySource, StreamsTheTextForEverySizeAndPiece) {
  std::vector<std::size_t> sizes;
  // 0 to 10 covers each remainder of a division by 3, and so no padding, one '=' and two; the
  // borders add 49150 to 49154 and 98302 to 98306.
  for (std::size_t size = 0; size <= 10; ++size) sizes.push_back(size);
  for (const std::size_t border : {slice, 2 * slice}) {
    for (std::size_t size = border - 2; size <= border + 2; ++size) sizes.push_back(size);
  }
  sizes.push_back(1000003);
  for (const std::size_t size : sizes) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{7}, std::size_t{65536}}) {
      photo_body body;
      ASSERT_NO_FATAL_FAILURE(open(body, bytes));
      // Full or partial, each group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 =
      // 8, and an empty photo gives 0.
      EXPECT_EQ(body.encoded_size(), (size + 2) / 3 * 4);
      ASSERT_EQ(read_all(body, piece), whole_text(bytes)) << "size " << size << ", piece " << piece;
    }
  }
}

TEST_P(PhotoBodySource, SeeksToAnyCharacterOfTheText) {
  // Every offset of a short photo, each inside a group of four characters.
  const std::string short_photo = "plate A12345 at gate 2";
  const std::string short_text = whole_text(short_photo);
  photo_body short_body;
  ASSERT_NO_FATAL_FAILURE(open(short_body, short_photo));
  for (std::uint64_t offset = 0; offset <= short_text.size(); ++offset) {
    ASSERT_TRUE(short_body.seek(offset));
    EXPECT_EQ(read_all(short_body, 3), short_text.substr(offset)) << "offset " << offset;
  }
  EXPECT_FALSE(short_body.seek(short_text.size() + 1));

  // Around the seams of the slices of a longer one.
  const std::string bytes = random_bytes(slice + 100, 7);
  const std::string text = whole_text(bytes);
  photo_body body;
  ASSERT_NO_FATAL_FAILURE(open(body, bytes));
  EXPECT_EQ(body.position(), 0U);
  read_all(body, 4096);
  EXPECT_EQ(body.position(), text.size());
  // slice / 3 * 4 is 65536, the first character of the second slice, so the offsets next to it
  // land on both sides of the seam. The last character is padding, because 100 bytes past a slice
  // leave a remainder of 1.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                   slice / 3 * 4 - 1, slice / 3 * 4, slice / 3 * 4 + 3, text.size() - 1,
                                   text.size()}) {
    ASSERT_TRUE(body.seek(offset)) << offset;
    EXPECT_EQ(body.position(), offset);
    EXPECT_EQ(read_all(body, 1000), text.substr(offset)) << offset;
  }
  EXPECT_FALSE(body.seek(text.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(Sources, PhotoBodySource,
                         testing::Values(Source{"file", true}, Source{"memory", false}),
                         [](const testing::TestParamInfo<Source>& row) { return std::string(row.param.name); });

TEST(PhotoBody, FailsWhenThePhotoChangesSizeWhileSent) {
  const orv_test::temp_dir dir;
  struct change_case {
    const char* name;
    std::size_t new_size;
  };
  // All sizes differ from the 98304 bytes the body was opened with. one_byte_longer is the
  // tightest: every expected byte is still there, and the change shows in the file's size, not in
  // the bytes the body was to send.
  for (const change_case& change : {change_case{"shorter", slice + 10}, change_case{"empty", 0},
                                    change_case{"longer", 3 * slice + 1}, change_case{"one_byte_longer", 2 * slice + 1}}) {
    const std::string path = write_file(dir, "photo.jpg", random_bytes(2 * slice, 3));
    photo_body body;
    std::string problem;
    ASSERT_TRUE(body.open(path, problem)) << problem;
    char buffer[100];
    // A first read puts the body midway, so the size changes after part of the text has gone out.
    ASSERT_EQ(body.read(buffer, sizeof buffer), sizeof buffer);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(change.new_size)), 0);
    const std::string rest = read_all(body, 65536);
    EXPECT_NE(rest.find("<failed: the photo became"), std::string::npos) << change.name;
    // It stays failed: libcurl must not get a text that looks whole.
    EXPECT_EQ(body.read(buffer, sizeof buffer), photo_body::failed_read) << change.name;
  }
}

TEST(PhotoBody, NamesWhatCannotBeOpened) {
  const orv_test::temp_dir dir;
  struct open_case {
    std::string path;
    const char* problem;
  };
  const open_case cases[] = {
      {dir.path() + "/missing.jpg", "cannot open the photo: No such file or directory"},
      {dir.path(), "is a directory"},
      {"/dev/null", "is not a regular file"},
  };
  for (const open_case& c : cases) {
    photo_body body;
    // A stale value, so that an open that fails without writing its reason is noticed.
    std::string problem = "junk";
    EXPECT_FALSE(body.open(c.path, problem));
    EXPECT_EQ(problem, c.problem) << c.path;
  }
}

TEST(PhotoBody, RefusesAFifoWithoutWaitingForAWriter) {
  const orv_test::temp_dir dir;
  const std::string path = dir.path() + "/pipe.jpg";
  // A plain read-only open of a FIFO blocks until a writer appears; the body has to turn it away
  // at once.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Comes as a writer later, so that an open that waits for one still ends.
  std::atomic<bool> writer_came{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    writer_came = true;
    // Read and write: opens at once whether or not a reader waits.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd != -1) ::close(fd);
  });
  photo_body body;
  std::string problem;
  const bool opened = body.open(path, problem);
  // Taken before the join: afterwards writer_came is true in any case.
  const bool waited = writer_came;
  writer.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(problem, "is not a regular file");
  EXPECT_FALSE(waited) << "the open waited for a writer";
}

TEST(PhotoBody, OpensPhotosWhosePathsAreLongerThanPathMax) {
  const orv_test::temp_dir dir;
  orv_test::deep_tree tree(dir.path(), 21);
  const std::string bytes = random_bytes(1000, 5);
  const std::string path = tree.add_file("x.jpg", bytes);
  // PATH_MAX counts the closing null, so a path this long is refused by a single open call and the
  // body has to reach the file another way.
  ASSERT_GE(path.size(), std::size_t{PATH_MAX});

  std::string doubled_slashes;
  for (const char c : path) doubled_slashes += c == '/' ? std::string("//") : std::string(1, c);
  const std::string deepest_name = tree.path().substr(tree.path().rfind('/') + 1);
  struct spelling_case {
    const char* name;
    std::string path;
  };
  for (const spelling_case& spelling : {spelling_case{"plain", path}, spelling_case{"doubled slashes", doubled_slashes},
                                        spelling_case{"up and down again",
                                                      tree.path() + "/../" + deepest_name + "/./x.jpg"}}) {
    photo_body body;
    std::string problem;
    ASSERT_TRUE(body.open(spelling.path, problem)) << spelling.name << ": " << problem;
    EXPECT_EQ(read_all(body, 4096), whole_text(bytes)) << spelling.name;
  }

  photo_body body;
  std::string problem;
  EXPECT_FALSE(body.open(tree.path() + "/missing.jpg", problem));
  EXPECT_EQ(problem, "cannot open the photo: No such file or directory");
  EXPECT_FALSE(body.open(tree.path(), problem));
  EXPECT_EQ(problem, "is a directory");
}

TEST(PhotoBody, HoldsItsFileOpenOnlyBetweenOpenAndClose) {
  const orv_test::temp_dir dir;
  const std::string path = write_file(dir, "photo.jpg", "abc");
  // dup returns the lowest free descriptor, so its number shows whether one is held: if it gives 3
  // here, the open body takes 3 and the probe gets 4. Nothing else may open a descriptor
  // meanwhile.
  const int before = ::dup(0);
  ::close(before);
  {
    photo_body body;
    std::string problem;
    ASSERT_TRUE(body.open(path, problem));
    const int probe = ::dup(0);
    EXPECT_GT(probe, before);
    ::close(probe);
    body.close();
    const int after_close = ::dup(0);
    EXPECT_EQ(after_close, before);
    ::close(after_close);
    // Opened again and left open, so that the destructor has a file to close.
    ASSERT_TRUE(body.open(path, problem));
  }
  const int after_scope = ::dup(0);
  EXPECT_EQ(after_scope, before);
  ::close(after_scope);
}

}  // namespace
