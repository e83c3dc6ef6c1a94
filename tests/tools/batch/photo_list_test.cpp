#include "source/photo_source.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "deep_tree.h"
#include "results/done_paths.h"
#include "temp_dir.h"

namespace orv::batch {

namespace {

class PhotoList : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    make_file("cam/b.JPG");
    make_file("cam/a.jpeg");
    make_file("cam/C.png");
    make_file("cam/notes.txt");
    make_file("cam/jpg");
    make_file("cam/archive.jpg.gz");
    make_file("cam/2026/z.Bmp");
    make_file("cam/2026/_first.jpg");
    make_file("cam/Upper.PNG");
    std::filesystem::create_directories(root_ + "/cam/empty");
    std::filesystem::create_directories(root_ + "/cam/folder.jpg");
    make_file("elsewhere/linked.jpg");
    make_file("elsewhere/target.png");
    // A link to a photo: followed only with follow_links. Never followed: a
    // link to a directory.
    std::filesystem::create_symlink(root_ + "/elsewhere/target.png", root_ + "/cam/link.png");
    std::filesystem::create_symlink(root_ + "/elsewhere", root_ + "/cam/linked_dir");
    std::filesystem::create_symlink(root_ + "/cam", root_ + "/cam/2026/loop");
    std::filesystem::create_symlink(root_ + "/nowhere.jpg", root_ + "/cam/dangling.jpg");
  }

  void make_file(const std::string& relative) {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << relative;
  }

  std::vector<std::string> paths_of(const std::vector<std::string>& arguments, const std::string& list = "",
                                    bool null_separated = false, bool follow_links = false) {
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    EXPECT_EQ(::write(pipe_ends[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
    ::close(pipe_ends[1]);
    photo_sources sources{arguments, pipe_ends[0], null_separated};
    sources.follow_links = follow_links;
    const auto photos = collect_photos(sources);
    ::close(pipe_ends[0]);
    std::vector<std::string> paths;
    problems_.clear();
    for (const auto& photo : photos) {
      if (!photo.problem.empty()) problems_.push_back(photo.problem);
    }
    for (const auto& photo : photos) paths.push_back(photo.path.substr(0, root_.size()) == root_
                                                         ? photo.path.substr(root_.size() + 1)
                                                         : photo.path);
    return paths;
  }

  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  orv_test::temp_dir dir_;
  std::string root_;
  std::vector<std::string> problems_;  // of the photos of the last paths_of, in order
};

TEST_F(PhotoList, SearchesDirectoriesInByteOrderForPhotoExtensions) {
  const std::vector<std::string> expected = {"cam/2026/_first.jpg", "cam/2026/z.Bmp", "cam/C.png",
                                             "cam/Upper.PNG",       "cam/a.jpeg",     "cam/b.JPG",
                                             "cam/link.png"};
  EXPECT_EQ(paths_of({at("cam")}, "", false, true), expected);
  EXPECT_TRUE(problems_.empty());
  // A trailing slash spells the same directory.
  EXPECT_EQ(paths_of({at("cam") + "/"}, "", false, true), expected);
}

TEST_F(PhotoList, TakesALinkInASearchedDirectoryForAPhotoThatCannotBeSent) {
  const std::vector<std::string> expected = {"cam/2026/_first.jpg", "cam/2026/z.Bmp", "cam/C.png",
                                             "cam/Upper.PNG",       "cam/a.jpeg",     "cam/b.JPG",
                                             "cam/dangling.jpg",    "cam/link.png"};
  EXPECT_EQ(paths_of({at("cam")}), expected);
  ASSERT_EQ(problems_.size(), 2U);
  for (const std::string& problem : problems_) EXPECT_NE(problem.find("a symbolic link"), std::string::npos);
}

TEST_F(PhotoList, TakesNamedFilesWhateverTheirNameAndKeepsMissingOnes) {
  EXPECT_EQ(paths_of({at("cam/notes.txt"), at("missing.jpg"), at("cam/jpg")}),
            (std::vector<std::string>{"cam/notes.txt", "missing.jpg", "cam/jpg"}));
  // A named link to a directory is the user's choice and is followed.
  EXPECT_EQ(paths_of({at("cam/linked_dir")}),
            (std::vector<std::string>{"cam/linked_dir/linked.jpg", "cam/linked_dir/target.png"}));
}

TEST_F(PhotoList, SendsEachPhotoOnceUnderItsFirstSpelling) {
  ASSERT_EQ(::link(at("cam/a.jpeg").c_str(), at("hard_link.jpg").c_str()), 0);
  EXPECT_EQ(paths_of({at("cam/a.jpeg"), at("cam/../cam/a.jpeg"), at("hard_link.jpg"), at("cam/2026/../a.jpeg"),
                      at("missing.jpg"), at("missing.jpg")}),
            (std::vector<std::string>{"cam/a.jpeg", "missing.jpg"}));
  // With links followed, the link in the directory and the file it points
  // at are one photo.
  EXPECT_EQ(paths_of({at("elsewhere/target.png"), at("cam/C.png"), at("cam")}, "", false, true).size(), 7U);
}

TEST_F(PhotoList, ReadsListsFromStandardInput) {
  const std::string lines = at("cam/a.jpeg") + "\n\n" + at("cam/b.JPG") + "\n" + at("cam/2026");
  EXPECT_EQ(paths_of({"-"}, lines),
            (std::vector<std::string>{"cam/a.jpeg", "cam/b.JPG", "cam/2026/_first.jpg", "cam/2026/z.Bmp"}));

  // With NUL separators a line end is part of a name.
  make_file("odd\nname.jpg");
  const std::string nul_list = at("odd\nname.jpg") + std::string(1, '\0') + at("cam/C.png") + std::string(1, '\0');
  EXPECT_EQ(paths_of({"-"}, nul_list, true), (std::vector<std::string>{"odd\nname.jpg", "cam/C.png"}));

  // Arguments and the list mix in order; the list is read once.
  EXPECT_EQ(paths_of({at("cam/C.png"), "-", at("cam/b.JPG"), "-"}, at("cam/a.jpeg") + "\n"),
            (std::vector<std::string>{"cam/C.png", "cam/a.jpeg", "cam/b.JPG"}));
}

// A list that is still being written, as one typed on a terminal: a signal
// must end the listing without waiting for the list's end.
TEST_F(PhotoList, StopsListingWhenASignalIsWaiting) {
  int list[2], stop[2];
  ASSERT_EQ(::pipe(list), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const std::string first = at("cam/a.jpeg") + "\n";
  ASSERT_EQ(::write(list[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::write(stop[1], "!", 1), 1);
  // Ends the list later, so that a listing that ignores the stop still ends.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string late = at("cam/b.JPG") + "\n";
    static_cast<void>(::write(list[1], late.data(), late.size()));
    ::close(list[1]);
  });
  const auto photos = collect_photos({{at("cam/C.png"), "-", at("cam/2026")}, list[0], false, stop[0]});
  writer.join();

  for (const auto& photo : photos) EXPECT_NE(photo.path, at("cam/b.JPG"));
  for (const auto& photo : photos) EXPECT_EQ(photo.path.find("2026"), std::string::npos) << photo.path;
  char left = 0;
  EXPECT_EQ(::read(stop[0], &left, 1), 1) << "the signal must be left for the run to see";
  for (const int fd : {list[0], stop[0], stop[1]}) ::close(fd);
}

TEST_F(PhotoList, ReportsADirectoryItCannotRead) {
  // UndefinedBehaviorSanitizer checks the type behind a virtual call the
  // first time it meets it, through a pipe: a walk with descriptors to
  // spare lets it check the walk's own calls before none are left.
  ASSERT_FALSE(collect_photos({{at("cam/2026")}, -1, false}).empty());
  // No descriptor left to open it with: root reads every directory, so
  // permissions could not show this.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  const auto photos = collect_photos({{at("cam/2026")}, -1, false});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(photos.size(), 1U);
  EXPECT_EQ(photos[0].path, at("cam/2026"));
  EXPECT_EQ(photos[0].problem, "cannot read the directory: Too many open files");
}

TEST(PhotoListDeep, WalksATreeDeeperThanTheDescriptorsItMayOpen) {
  const orv_test::temp_dir dir;
  std::string deepest = dir.path();
  for (int level = 0; level < 200; ++level) deepest += "/d";
  std::filesystem::create_directories(deepest);
  std::ofstream(deepest + "/x.jpg") << "x";

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 64;  // the test program's own descriptors and a few more
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto photos = collect_photos({{dir.path()}, -1, false});
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(photos.size(), 1U);
  EXPECT_EQ(photos[0].path, deepest + "/x.jpg");
  EXPECT_EQ(photos[0].problem, "");
}

TEST(PhotoListDeep, FindsPhotosWhosePathsAreLongerThanPathMax) {
  const orv_test::temp_dir dir;
  orv_test::deep_tree tree(dir.path(), 21);
  const std::string photo = tree.add_file("x.jpg", "x");
  tree.add_file("notes.txt", "n");
  ASSERT_GE(photo.size(), std::size_t{PATH_MAX});
  struct source_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string list;
  };
  const source_case cases[] = {
      {"walked from the top", {dir.path()}, ""},
      {"deepest directory named", {tree.path()}, ""},
      {"photo named", {photo}, ""},
      {"deepest directory listed", {"-"}, tree.path() + "\n"},
  };
  for (const source_case& source : cases) {
    int list[2];
    ASSERT_EQ(::pipe(list), 0);
    ASSERT_EQ(::write(list[1], source.list.data(), source.list.size()), static_cast<ssize_t>(source.list.size()));
    ::close(list[1]);
    const auto photos = collect_photos({source.arguments, list[0], false});
    ::close(list[0]);
    ASSERT_EQ(photos.size(), 1U) << source.name;
    EXPECT_EQ(photos[0].path, photo) << source.name;
    EXPECT_EQ(photos[0].problem, "") << source.name;
  }
}

TEST(PhotoExtension, MatchesTheFourExtensionsInAnyCase) {
  for (const char* name : {"a.jpg", "a.JPG", "a.Jpeg", "x.y.png", "b.BMP", ".jpg"}) EXPECT_TRUE(has_photo_extension(name)) << name;
  for (const char* name : {"jpg", "a.jpg.txt", "a.gif", "a.jpe", "a_jpg", "a.pngx", ""}) {
    EXPECT_FALSE(has_photo_extension(name)) << name;
  }
}

TEST(DonePaths, TakesOkLinesAndIgnoresAnUnfinishedLastOne) {
  const orv_test::temp_dir dir;
  const std::string file = dir.path() + "/earlier.jsonl";
  std::ofstream(file, std::ios::binary)
      << R"({"path":"cam/a.jpg","status":"ok","http_status":200,"curl_code":0,"attempts":1,"ms":5,"answer":{"ok":true}})"
      << "\n"
      << R"({"path":"cam/b.jpg","status":"http_error","http_status":503,"curl_code":0,"attempts":4,"ms":9,"error":"x"})"
      << "\n"
      << "not json at all\n"
      << "\n"
      << R"({"path":"cam/caf\ufffd.jpg","path_base64":"Y2FtL2NhZukuanBn","status":"ok","http_status":200})" << "\n"
      << R"({"path":"cam/\u4eac \"q\".jpg","status":"ok"})" << "\n"
      // Answers are kept as the service wrote them, numbers no double holds
      // and lone surrogate escapes included; they must not hide the status.
      << R"({"path":"cam/big.jpg","status":"ok","answer":{"id":123456789012345678901234567890,"e":1e400,"s":"\ud800"}})"
      << "\n"
      << R"({"answer":[1e999],"status":"ok","path":"cam/reordered.jpg"})" << "\n"
      << R"({"path":"cam/cut.jpg","status":"ok","http_st)";
  done_record done;
  std::string problem;
  ASSERT_TRUE(read_done_paths(file, done, problem)) << problem;
  EXPECT_TRUE(done.ends_mid_line);
  for (const char* path : {"cam/a.jpg", "cam/caf\xe9.jpg", "cam/\xe4\xba\xac \"q\".jpg", "cam/big.jpg", "cam/reordered.jpg"}) {
    EXPECT_TRUE(is_done_by_path(done, path)) << path;
  }
  EXPECT_EQ(done.paths.size(), 5U);
  for (const char* path : {"cam/b.jpg", "cam/cut.jpg", "cam/caf\ufffd.jpg", "cam/a.jpg\n", "cam/a.jp"}) {
    EXPECT_FALSE(is_done_by_path(done, path)) << path;
  }

  for (const char* whole : {"", "{\"path\":\"cam/a.jpg\",\"status\":\"ok\"}\n"}) {
    std::ofstream(file, std::ios::binary) << whole;
    done_record again;
    ASSERT_TRUE(read_done_paths(file, again, problem)) << problem;
    EXPECT_FALSE(again.ends_mid_line) << whole;
  }

  EXPECT_FALSE(read_done_paths(dir.path() + "/missing.jsonl", done, problem));
  EXPECT_NE(problem.find("--skip-done"), std::string::npos);
}

}  // namespace

namespace {

// One file under two names: the second waits while the first is out, and is
// sent only when the first could not be read.
TEST(PhotoSourceVersions, ASecondNameWaitsAndIsSentOnlyWhenTheFirstCouldNotBeRead) {
  const orv_test::temp_dir dir;
  const std::string first = dir.path() + "/tmp-1.jpg";
  const std::string second = dir.path() + "/final-1.jpg";
  std::ofstream(first) << "photo";
  ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);
  for (const photo_status status : {photo_status::file_error, photo_status::ok, photo_status::http_error}) {
    SCOPED_TRACE(status_name(status));
    photo_sources sources;
    sources.arguments = {first, second, first};
    sources.list_input = -1;
    photo_source source(sources);
    photo_entry photo;
    ASSERT_EQ(source.next(photo), photo_source::state::photo);
    EXPECT_EQ(photo.path, first);
    // The second name is held while the first is out: the source waits.
    photo_entry held;
    ASSERT_EQ(source.next(held), photo_source::state::waiting);
    source.ended(photo, status, status == photo_status::http_error ? 404 : 200);
    photo_entry after;
    const photo_source::state state = source.next(after);
    if (status == photo_status::file_error) {
      ASSERT_EQ(state, photo_source::state::photo);
      EXPECT_EQ(after.path, second);
      source.ended(after, photo_status::ok, 200);
      EXPECT_EQ(source.next(after), photo_source::state::ended);
    } else {
      EXPECT_EQ(state, photo_source::state::ended);
    }
  }
}

}  // namespace

}  // namespace orv::batch
