#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "token/cache_lock.h"
#include "token/cached_token.h"
#include "temp_dir.h"
#include "token/token_cache_file.h"

namespace {

using namespace std::chrono_literals;
using orv::detail::cache_entry;
using orv::detail::fetched_token;
using orv::detail::token_answer;
using orv::detail::token_grant;
namespace fs = std::filesystem;

constexpr const char* secret = "sec-9f8e7d";
constexpr const char* host = "auth.example.com";

// A file that cannot be opened reads as an empty text, so a search in it finds nothing and reports
// no error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const std::string& path) {
  // lstat looks at a symbolic link itself, not at its target. The status starts zeroed, so after a
  // failed call the mode returned is 0, not garbage.
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A cache under a fresh directory and a token endpoint that counts requests.
struct TokenCacheFile : testing::Test {
  // Must stay the first member: members are initialised in the order declared, directory needs the
  // path of scratch, and settings needs directory.
  orv_test::temp_dir scratch;
  std::string directory = scratch.path() + "/cache/orv";
  orv::detail::token_settings settings{host, {"client-7", secret, {}}, {true, directory}, {}};
  int requests = 0;
  std::chrono::seconds lifetime = 3600s;

  std::string file() const { return directory + "/" + orv::detail::cache_file_name(host, "client-7"); }

  // Each request yields the next token, tok-1, then tok-2, with the current lifetime, so a
  // repeated number means that no request was made. A test that changes lifetime or settings must
  // do so before the call it is meant for.
  orv::detail::obtained_token obtain(bool force_new = false) {
    return orv::detail::obtain_token(
        settings,
        [this](std::chrono::milliseconds) {
          ++requests;
          return fetched_token{token_answer{token_grant{"tok-" + std::to_string(requests), lifetime}, ""},
                               std::chrono::system_clock::now()};
        },
        force_new);
  }

  void write_entry(const std::string& path, const cache_entry& entry, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the entry is on file before
    // its mode changes. The mode is set by chmod because the umask would take bits off one given
    // at creation.
    std::ofstream(path, std::ios::binary) << orv::detail::format_cache_entry(entry);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
};

TEST(CacheFileName, HashOfHostAndIdOnly) {
  const std::string name = orv::detail::cache_file_name(host, "client-7");
  EXPECT_EQ(name.size(), 64u + 6u);
  EXPECT_TRUE(name.ends_with(".token"));
  EXPECT_EQ(name.find("client"), std::string::npos);
  EXPECT_NE(name, orv::detail::cache_file_name(host, "client-8"));
  EXPECT_NE(name, orv::detail::cache_file_name("other.example.com", "client-7"));
  // The line end between them keeps ("a", "bc") and ("ab", "c") apart.
  EXPECT_NE(orv::detail::cache_file_name("a", "bc"), orv::detail::cache_file_name("ab", "c"));
}

TEST(CacheEntry, RoundTripAndRefusedForms) {
  for (const bool assumed : {false, true}) {
    const cache_entry entry{"tok-1", std::chrono::system_clock::time_point(1900000000s), 3600s, assumed};
    const std::string text = orv::detail::format_cache_entry(entry);
    const auto parsed = orv::detail::parse_cache_entry(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->token, "tok-1");
    EXPECT_EQ(parsed->expires_at, entry.expires_at);
    EXPECT_EQ(parsed->lifetime, 3600s);
    EXPECT_EQ(parsed->lifetime_assumed, assumed) << text;
    // Every proper prefix is refused, down to the one that lacks just the final line end, so a
    // half-written file cannot pass for a shorter token.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      EXPECT_FALSE(orv::detail::parse_cache_entry(text.substr(0, cut))) << "cut at " << cut;
    }
  }
  // The files written before the lifetime's origin was kept still read.
  const auto earlier = orv::detail::parse_cache_entry("orv token cache 1\nexpires 1\nlifetime 1\ntoken t\n");
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->lifetime_assumed);
  // Each text spoils one thing in a valid entry, such as the version, a number, the end of the
  // token line or the word after the lifetime. The long expiry is a well-formed number, but that
  // many seconds do not fit a clock counting nanoseconds in 64 bits.
  for (const char* corrupt : {"orv token cache 2\nexpires 1\nlifetime 1\ntoken t\n",
                              "orv token cache 1\nexpires x\nlifetime 1\ntoken t\n",
                              "orv token cache 1\nexpires 1\nlifetime 0\ntoken t\n",
                              "orv token cache 1\nexpires 1\nlifetime 1\ntoken t t\n",
                              "orv token cache 1\nexpires 1\nlifetime 1\ntoken t\nmore\n",
                              "orv token cache 1\nexpires -1\nlifetime 1\ntoken t\n",
                              "orv token cache 1\nexpires 18934561893456000\nlifetime 1\ntoken t\n",
                              "orv token cache 1\nexpires 1\nlifetime assumed\ntoken t\n",
                              "orv token cache 1\nexpires 1\nlifetime 1 assumed assumed\ntoken t\n",
                              "orv token cache 1\nexpires 1\nlifetime 1 guessed\ntoken t\n"}) {
    EXPECT_FALSE(orv::detail::parse_cache_entry(corrupt)) << corrupt;
  }
}

TEST(CacheEntry, TrustedWhileMoreThanTheMarginIsLeft) {
  const auto now = std::chrono::system_clock::time_point(1900000000s);
  // The margin in these cases is the smaller of 300 s and half the lifetime: 300 s for a token of
  // 3600 s, 2 s for one of 4 s. Exactly the margin left is no longer enough.
  EXPECT_TRUE(orv::detail::is_trusted({"t", now + 301s, 3600s}, now));
  EXPECT_FALSE(orv::detail::is_trusted({"t", now + 300s, 3600s}, now));
  EXPECT_TRUE(orv::detail::is_trusted({"t", now + 3s, 4s}, now));
  EXPECT_FALSE(orv::detail::is_trusted({"t", now + 2s, 4s}, now));
  // More left than it was issued for: the wall clock went back.
  EXPECT_FALSE(orv::detail::is_trusted({"t", now + 3601s, 3600s}, now));
}

TEST_F(TokenCacheFile, SecondRunUsesTheCache) {
  const auto first = obtain();
  EXPECT_EQ(first.token, "tok-1");
  EXPECT_FALSE(first.from_cache);
  const auto second = obtain();
  EXPECT_EQ(second.token, "tok-1");
  EXPECT_TRUE(second.from_cache);
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(second.warnings.empty());
  // Forcing a new token passes over the entry although it is still fresh.
  EXPECT_EQ(obtain(true).token, "tok-2");
  EXPECT_EQ(requests, 2);
}

TEST_F(TokenCacheFile, PrivateDirectoryAndFileHoldingNoSecret) {
  ASSERT_EQ(obtain().token, "tok-1");
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(scratch.path() + "/cache"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("client-7"), std::string::npos) << name;
    EXPECT_EQ(name.find(secret), std::string::npos) << name;
    EXPECT_EQ(read_all(entry.path()).find(secret), std::string::npos) << name;
    // Whatever else lies in the directory must not hold the token either.
    if (entry.path() != file()) {
      EXPECT_EQ(read_all(entry.path()).find("tok-1"), std::string::npos) << name;
    }
  }
}

TEST_F(TokenCacheFile, ShortTokenRenewedOnceTheMarginIsReached) {
  lifetime = 2s;
  // The file keeps whole seconds: started late in a second, the token
  // would have less than its margin left a moment later.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Sleeps until the next full second. Started 0.9 s into one, a token of 2 s would expire at 2.9,
  // kept as 2: with 1.1 s left, it would reach its margin of 1 s only 0.1 s later, and the second
  // call below might renew it.
  std::this_thread::sleep_for(1s - (now - std::chrono::duration_cast<std::chrono::seconds>(now)));
  ASSERT_EQ(obtain().token, "tok-1");
  EXPECT_EQ(obtain().token, "tok-1");  // 2 s left, margin 1 s
  // Leaves about 0.9 s, under the margin but before the expiry, so it is the margin that brings
  // the new token.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(obtain().token, "tok-2");
}

// A cache file spoiled after it was written: open to others, another
// user's, a symbolic link planted in its place, or cut short. It is not read,
// a new token is asked for and written in its place, private and regular,
// and read from then on; each says why with one warning, except a file that
// does not parse, which is ignored silently.
struct Spoiling {
  const char* name;
  // A plain function pointer: the lambdas in the rows cannot capture, so they get the fixture as
  // their argument.
  void (*spoil)(TokenCacheFile&);
  const char* warning;  // nullptr: none
  bool needs_root = false;
  void (*check)(TokenCacheFile&) = nullptr;  // what else must hold afterwards
};

// Adds only the parameter interface, because TokenCacheFile already derives from testing::Test and
// TestWithParam would bring in a second one.
struct SpoiledCacheFile : TokenCacheFile, testing::WithParamInterface<Spoiling> {
  std::string planted_before;  // the planted link's target, as it was
};

TEST_P(SpoiledCacheFile, NotReadAndReplaced) {
  const Spoiling& spoiling = GetParam();
  if (spoiling.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ASSERT_EQ(obtain().token, "tok-1");
  spoiling.spoil(*this);
  const auto next = obtain();
  EXPECT_EQ(next.token, "tok-2");
  if (spoiling.warning == nullptr) {
    EXPECT_TRUE(next.warnings.empty());
  } else {
    ASSERT_EQ(next.warnings.size(), 1u);
    EXPECT_NE(next.warnings[0].find(spoiling.warning), std::string::npos) << next.warnings[0];
  }
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  if (spoiling.check != nullptr) spoiling.check(*this);
  // The same number again shows that the replacement was written and is now read.
  EXPECT_EQ(obtain().token, "tok-2");
}

// The loose modes open the file to the group or to others, for reading or writing, and each is
// enough to have it replaced. ForeignFile keeps mode 0600, so that only the owner is wrong.
INSTANTIATE_TEST_SUITE_P(
    Rows, SpoiledCacheFile,
    testing::Values(
        Spoiling{"LooseFileReadableByAll", [](TokenCacheFile& cache) { ASSERT_EQ(::chmod(cache.file().c_str(), 0644), 0); },
                 "open to other users; it was not read and is replaced"},
        Spoiling{"LooseFileReadableByOthers", [](TokenCacheFile& cache) { ASSERT_EQ(::chmod(cache.file().c_str(), 0604), 0); },
                 "open to other users; it was not read and is replaced"},
        Spoiling{"LooseFileReadableByTheGroup", [](TokenCacheFile& cache) { ASSERT_EQ(::chmod(cache.file().c_str(), 0640), 0); },
                 "open to other users; it was not read and is replaced"},
        Spoiling{"LooseFileWritableByTheGroup", [](TokenCacheFile& cache) { ASSERT_EQ(::chmod(cache.file().c_str(), 0660), 0); },
                 "open to other users; it was not read and is replaced"},
        Spoiling{"ForeignFile",
                 [](TokenCacheFile& cache) { ASSERT_EQ(::chown(cache.file().c_str(), 65534, 65534), 0); },
                 "belongs to another user", true},
        Spoiling{"SymbolicLink",
                 [](TokenCacheFile& cache) {
                   const std::string target = cache.scratch.path() + "/elsewhere";
                   // The planted entry is private, well formed and fresh, so following the link
                   // would return tok-planted. Only its being a link rules it out.
                   cache.write_entry(target, {"tok-planted", std::chrono::system_clock::now() + 1h, 3600s}, 0600);
                   // The cast holds because these rows run in SpoiledCacheFile tests alone, which
                   // pass themselves in.
                   static_cast<SpoiledCacheFile&>(cache).planted_before = read_all(target);
                   // The name must be free first, as create_symlink fails on an existing one.
                   fs::remove(cache.file());
                   fs::create_symlink(target, cache.file());
                 },
                 "is a symbolic link", false,
                 [](TokenCacheFile& cache) {
                   // Nothing was written through the link.
                   EXPECT_EQ(read_all(cache.scratch.path() + "/elsewhere"),
                             static_cast<SpoiledCacheFile&>(cache).planted_before);
                 }},
        Spoiling{"CorruptFile",
                 [](TokenCacheFile& cache) {
                   // Without its last three bytes the entry ends in "token tok", which would read
                   // as a shorter token if the missing line end were not noticed. Truncating keeps
                   // the mode of 0600, so no warning about access comes in.
                   const std::string whole = read_all(cache.file());
                   std::ofstream(cache.file(), std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 3);
                 },
                 nullptr}),
    [](const testing::TestParamInfo<Spoiling>& row) { return std::string(row.param.name); });

TEST_F(TokenCacheFile, LooseDirectoryMadePrivate) {
  ASSERT_EQ(obtain().token, "tok-1");
  for (const mode_t loose : {0755, 0750}) {
    SCOPED_TRACE(loose);
    ASSERT_EQ(::chmod(directory.c_str(), loose), 0);
    const auto next = obtain();
    // The file itself stayed private, so its token is still used; only the directory is repaired,
    // with a warning. Each round starts from the mode the round before restored.
    EXPECT_EQ(next.token, "tok-1");
    ASSERT_EQ(next.warnings.size(), 1u);
    EXPECT_NE(next.warnings[0].find("private again"), std::string::npos);
    EXPECT_EQ(mode_of(directory), 0700u);
  }
}

TEST_F(TokenCacheFile, DirectoryThatIsALinkBypassed) {
  const std::string real = scratch.path() + "/real";
  // The target is private itself, so the link alone is the reason to refuse it. Unlike a linked
  // file, a linked directory is not replaced: the call works without a cache, and the next one has
  // to ask again.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  fs::create_directories(scratch.path() + "/cache");
  fs::create_directory_symlink(real, directory);
  const auto first = obtain();
  EXPECT_EQ(first.token, "tok-1");
  ASSERT_EQ(first.warnings.size(), 1u);
  EXPECT_NE(first.warnings[0].find("tokens are not cached"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_EQ(obtain().token, "tok-2");
}

TEST_F(TokenCacheFile, ForgetRemovesTheFile) {
  ASSERT_EQ(obtain().token, "tok-1");
  std::string problem;
  std::vector<std::string> warnings;
  EXPECT_TRUE(orv::detail::forget_token(settings, problem, warnings));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(orv::detail::forget_token(settings, problem, warnings));  // nothing left to remove
  EXPECT_EQ(obtain().token, "tok-2");
}

TEST_F(TokenCacheFile, CacheOffWritesNothing) {
  // A default cache setting means off: every call asks, and not even the directory is made.
  settings.cache = {};
  EXPECT_EQ(obtain().token, "tok-1");
  EXPECT_EQ(obtain().token, "tok-2");
  EXPECT_FALSE(fs::exists(directory));
}

// The engine's side of the lock: a try never waits, sees another holder
// (another open file, as another process's would be) as busy, and takes it
// once that one lets go; a tool's bounded wait behind it gives up.
TEST_F(TokenCacheFile, LockTriedWithoutWaiting) {
  std::vector<std::string> warnings;
  const std::optional<orv::detail::cache_directory> opened = orv::detail::cache_directory::open(directory, warnings);
  ASSERT_TRUE(opened);
  const std::string name = orv::detail::cache_file_name(host, "client-7");
  orv::detail::cache_lock engine(*opened, name, warnings);
  orv::detail::cache_lock other(*opened, name, warnings);
  using state = orv::detail::cache_lock::state;
  // The steps below rest on this: other holds the lock first, then engine takes it over after the
  // release.
  ASSERT_EQ(other.try_take(), state::held);
  EXPECT_EQ(engine.try_take(), state::busy);
  EXPECT_FALSE(engine.take(std::chrono::steady_clock::now() + 20ms));
  other.release();
  EXPECT_EQ(engine.try_take(), state::held);
  EXPECT_EQ(other.try_take(), state::busy);
  // With engine holding the lock, obtain() gives up after this time. It returns no token, calls
  // the failure transient, and sends no request, since asking without the lock could double
  // another process's request.
  settings.transfer.timeout = 50ms;
  const orv::detail::obtained_token waited = obtain();
  EXPECT_EQ(waited.token, "");
  EXPECT_TRUE(waited.transient);
  EXPECT_EQ(requests, 0);
  engine.release();
  EXPECT_EQ(obtain().token, "tok-1");
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

// A program that set no time-out waits for the lock for as long as it takes
// (the untimed path of cache_lock::take): processes started together still
// ask once between them, and the others take the holder's token.
TEST_F(TokenCacheFile, ProcessesStartedTogetherWithoutATimeOutAskOnce) {
  // The test is about the untimed wait, so a default time-out other than zero would defeat it.
  ASSERT_EQ(settings.transfer.timeout.count(), 0);
  const std::string asked = scratch.path() + "/asked";
  // Serves as a starting gate: nothing is ever written to it, and a read returns 0 only once no
  // process holds the write end. Each child therefore closes its own copy before reading, and the
  // parent closes the last one after all forks.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit alone, so it never runs the parent's remaining tests,
    // destructors or buffered output. Its codes tell the steps apart: 3 for the gate, 4 for the
    // request, 5 for the result.
    if (child == 0) {
      ::close(start[1]);
      char go;
      if (::read(start[0], &go, 1) != 0) ::_exit(3);
      const orv::detail::obtained_token obtained = orv::detail::obtain_token(
          settings,
          [&](std::chrono::milliseconds time_left) {
            // A counter in memory would be a separate copy in each child, so requests are counted
            // in a shared file. O_APPEND puts each x at the end, where two requests would show as
            // xx instead of overwriting each other.
            const int out = ::open(asked.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out < 0 || ::write(out, "x", 1) != 1 || time_left.count() != 0) ::_exit(4);
            ::close(out);
            // Long enough for every other process to reach the lock meanwhile.
            std::this_thread::sleep_for(300ms);
            return fetched_token{token_answer{token_grant{"tok-" + std::to_string(::getpid()), lifetime}, ""},
                                 std::chrono::system_clock::now()};
          },
          false);
      ::_exit(obtained.token.starts_with("tok-") && obtained.warnings.empty() ? 0 : 5);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // every child reads the end of the pipe at once
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(read_all(asked), "x") << "token requests, one x each";
}

}  // namespace
