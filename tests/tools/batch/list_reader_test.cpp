#include "source/list_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace orv::batch {

namespace {

class pipe_ends {
 public:
  pipe_ends() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~pipe_ends() {
    for (const int fd : fds_) {
      if (fd != -1) ::close(fd);
    }
  }
  int read_end() const { return fds_[0]; }
  void write(const std::string& bytes) const {
    EXPECT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_write_end() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// What the reader yields until it has to wait or the list ends.
std::vector<std::string> names_now(list_reader& reader, list_reader::state& last) {
  std::vector<std::string> names;
  std::string name = "junk";
  while ((last = reader.next(name)) == list_reader::state::name) names.push_back(name);
  return names;
}

// A list on a pipe that stays open: each name is there as soon as its line
// end is, never held back for more input or for the list's end.
TEST(ListReader, YieldsEachNameOnceItsLineEndArrivesOnAnOpenPipe) {
  pipe_ends list;
  list_reader reader;
  reader.start(list.read_end(), '\n');
  list_reader::state state{};
  EXPECT_TRUE(names_now(reader, state).empty());
  EXPECT_EQ(state, list_reader::state::waiting);

  list.write("a.jpg\n\n\nb.j");
  EXPECT_EQ(names_now(reader, state), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(state, list_reader::state::waiting);
  list.write("pg\nc");
  EXPECT_EQ(names_now(reader, state), std::vector<std::string>{"b.jpg"});
  EXPECT_EQ(state, list_reader::state::waiting);
  list.close_write_end();
  // A last name without its line end counts once the list has ended.
  EXPECT_EQ(names_now(reader, state), std::vector<std::string>{"c"});
  EXPECT_EQ(state, list_reader::state::ended);
}

TEST(ListReader, SplitsOnNulAndTakesNamesLongerThanItsBlock) {
  const std::string long_name(200000, 'x');
  pipe_ends list;
  list_reader reader;
  reader.start(list.read_end(), '\0');
  std::thread writer([&] {
    list.write(std::string("odd\nname.jpg") + '\0' + long_name + '\0' + '\0' + "last");
    list.close_write_end();
  });
  std::vector<std::string> names;
  list_reader::state state{};
  while (state != list_reader::state::ended) {
    const auto more = names_now(reader, state);
    names.insert(names.end(), more.begin(), more.end());
  }
  writer.join();
  EXPECT_EQ(names, (std::vector<std::string>{"odd\nname.jpg", long_name, "last"}));
}

}  // namespace

}  // namespace orv::batch
