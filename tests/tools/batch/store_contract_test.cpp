// What every store promises the run, checked the same way on each backend:
// a photo is done only for the same file, answers are kept whole, paths
// are their exact bytes, and a file's mtime is written to the nanosecond.
// SQLite runs on a file of its own; PostgreSQL on the server
// with_postgres.py starts (skipped without it).

#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/result_store.h"
#ifdef ORV_WITH_POSTGRES
#include "store/postgres_link.h"
#endif

namespace orv::batch {
namespace {

using namespace std::chrono_literals;

// Writes lower-case digits, high half first, as both backends' queries do, so the texts compare
// directly: the byte e9 gives "e9". The loop reads unsigned char because a negative value would
// index outside the digits.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A row as a backend keeps it, read back in that backend's own SQL: every
// column as text, NULL as nullopt.
using row_text = std::vector<std::optional<std::string>>;

// One backend under the contract: how to open a store on a fresh database,
// and how to read what it wrote.
class backend {
 public:
  virtual ~backend() = default;
  // Empty when this backend can be used here; else why not.
  virtual std::string unavailable() const = 0;
  // Returns null and fills in problem when the store cannot be opened.
  virtual std::unique_ptr<result_store> open(const store_settings& settings, std::string& problem) = 0;
  // For the row of `path`: hex of path_bytes, path, size, mtime, mtime_ns,
  // status, hex of the answer kept whole, and the plate a JSON query finds.
  virtual std::optional<row_text> row(const std::string& path) = 0;
};

class sqlite_backend final : public backend {
 public:
  // mkdtemp writes the final name over the X's, so the template has to be a writable array. If it
  // fails, directory_ stays empty, unavailable() says so, and the test is skipped before file_ is
  // used.
  sqlite_backend() {
    char place[] = "/tmp/orv-store-contract-XXXXXX";
    if (::mkdtemp(place) != nullptr) directory_ = place;
    file_ = directory_ + "/results.sqlite";
  }
  ~sqlite_backend() override {
    // The overload with an error code does not throw for a file it cannot remove, which would end
    // the program from inside a destructor.
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  std::string unavailable() const override { return directory_.empty() ? "no temporary directory" : ""; }
  std::unique_ptr<result_store> open(const store_settings& settings, std::string& problem) override {
    return open_sqlite_store(file_, settings, problem);
  }
  // Reads through a connection of its own, opened read-only, so it sees what the store has
  // committed to the file and not what it still holds in memory.
  std::optional<row_text> row(const std::string& path) override {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a connection even when opening fails, and that one must be closed
      // as well; closing a null one does nothing.
      sqlite3_close(db);
      return std::nullopt;
    }
    // Stays null if the statement cannot be prepared, and finalizing null does nothing, so both
    // ways share the clean-up below.
    sqlite3_stmt* query = nullptr;
    std::optional<row_text> found;
    // The columns come in the order of the enum column below. coalesce picks the first answer
    // column that is not NULL, and json_valid keeps json_extract away from text it would raise an
    // error on.
    if (sqlite3_prepare_v2(db,
                           "SELECT lower(hex(path_bytes)), path, size, mtime, mtime_ns, status,"
                           " lower(hex(coalesce(answer, answer_text, answer_bytes))),"
                           " CASE WHEN json_valid(answer) THEN json_extract(answer, '$.plate') END"
                           " FROM photos WHERE path_bytes = ?1",
                           -1, &query, nullptr) == SQLITE_OK) {
      // Bound as a blob because SQLite never finds a blob equal to a text. SQLITE_STATIC makes no
      // copy, so path must stay unchanged until the statement is finalized, as it does here.
      sqlite3_bind_blob(query, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      if (sqlite3_step(query) == SQLITE_ROW) {
        row_text columns;
        for (int i = 0; i < sqlite3_column_count(query); ++i) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query, i));
          columns.push_back(sqlite3_column_type(query, i) == SQLITE_NULL ? std::nullopt
                                                                          : std::optional<std::string>(text));
        }
        found = std::move(columns);
      }
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return found;
  }

 private:
  std::string directory_;
  std::string file_;
};

#ifdef ORV_WITH_POSTGRES
class postgres_backend final : public backend {
 public:
  // Makes a fresh database for this one object. An empty base_ afterwards means no server was
  // named, and a filled problem_ means the database could not be made; unavailable() turns either
  // into the reason to skip.
  postgres_backend() {
    const char* base = std::getenv("ORV_TEST_POSTGRES_URI");
    if (base == nullptr || *base == '\0') return;
    base_ = base;
    static int made = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps apart
    // the tests within one: contract4711_1, contract4711_2. The name holds only letters, digits
    // and an underscore, so it can stand unquoted in the SQL, where a database name cannot be a
    // parameter.
    const std::string name = "contract" + std::to_string(::getpid()) + "_" + std::to_string(++made);
    std::string ignored;
    postgres_link admin(base_);
    if (!admin.connect(ignored) || !admin.run(("DROP DATABASE IF EXISTS " + name).c_str(), {}, ignored) ||
        !admin.run(("CREATE DATABASE " + name).c_str(), {}, ignored)) {
      problem_ = "cannot make a database: " + ignored;
      return;
    }
    // The base URI names its database between "@/" and "?".
    uri_ = base_;
    // Gives the position of the slash itself. In "u@/db?x" the "@/" is at 1, so slash is 2; with
    // "?" at 5, the two characters from 3 on are replaced. Both marks must be in the base URI for
    // this arithmetic to hold.
    const std::size_t slash = uri_.find("@/") + 1;
    uri_.replace(slash + 1, uri_.find('?') - slash - 1, name);
  }
  std::string unavailable() const override {
    if (base_.empty()) return "run by with_postgres.py, which starts the server";
    return problem_;
  }
  std::unique_ptr<result_store> open(const store_settings& settings, std::string& problem) override {
    return open_postgres_store(uri_, settings, problem);
  }
  // Connects anew for each read, so it sees just what the store has committed.
  std::optional<row_text> row(const std::string& path) override {
    postgres_link link(uri_);
    std::string problem;
    if (!link.connect(problem)) return std::nullopt;
    // Same columns in the same order as the SQLite query. The path travels as hex and is decoded
    // by the server, because a text parameter could not carry bytes that are not UTF-8. convert_to
    // turns the answer's text into bytes, so one encode serves text and raw bytes alike.
    const postgres_rows rows =
        link.run("SELECT encode(path_bytes, 'hex'), path, size, mtime, mtime_ns, status,"
                 " encode(coalesce(convert_to(answer_text, 'UTF8'), answer_bytes), 'hex'), answer->>'plate'"
                 " FROM photos WHERE path_bytes = decode($1, 'hex')",
                 {hex(path)}, problem);
    // Two rows for one path count as a failure too: a photo has exactly one.
    if (!rows || PQntuples(rows.get()) != 1) return std::nullopt;
    row_text columns;
    for (int i = 0; i < PQnfields(rows.get()); ++i) {
      // PQgetvalue gives an empty string for NULL, so PQgetisnull has to tell NULL from an empty
      // text.
      columns.push_back(PQgetisnull(rows.get(), 0, i) ? std::nullopt
                                                      : std::optional<std::string>(PQgetvalue(rows.get(), 0, i)));
    }
    return columns;
  }

 private:
  std::string base_, uri_, problem_;
};
#endif

// Holds a way to make a backend, not a backend, so each test's SetUp gets one with a database of
// its own.
struct backend_case {
  const char* name;
  std::function<std::unique_ptr<backend>()> make;
};

void PrintTo(const backend_case& c, std::ostream* out) { *out << c.name; }

// Positions in a row_text. The order must match the SELECT of both backends; a column added to one
// has to be added to the other and here. It is unscoped so that row[mtime] works as an index.
enum column : std::size_t { path_hex, path_text, size, mtime, mtime_ns, status, answer_hex, plate };

class StoreContract : public ::testing::TestWithParam<backend_case> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    // Skipping inside SetUp also keeps the test body from running, so the tests can rely on store_
    // being open.
    if (const std::string why = backend_->unavailable(); !why.empty()) GTEST_SKIP() << why;
    store_settings settings;
    settings.host_name = "site-contract";
    std::string problem;
    store_ = backend_->open(settings, problem);
    ASSERT_NE(store_, nullptr) << problem;
  }

  // Uses EXPECT because the ASSERT macros work only in functions that return nothing. After a
  // failed decide() the list may be short, so callers that index it by a loop check its size
  // first.
  std::vector<store_decision> decided(const std::vector<store_candidate>& candidates) {
    std::vector<store_decision> decisions;
    EXPECT_EQ(store_->decide(candidates, decisions), store_step::done) << store_->problem();
    return decisions;
  }

  // Sends (decides) and records each result, then waits until all are durable.
  void recorded(const std::vector<photo_result>& results) {
    std::vector<store_candidate> candidates;
    for (const photo_result& result : results) candidates.push_back({result.path, result.file, ""});
    // Fails if the store already counts one of the photos as done, so a test may record a path a
    // second time only with facts that differ. A failed ASSERT leaves this helper, not the test
    // that called it.
    for (const store_decision& decision : decided(candidates)) ASSERT_EQ(decision.verdict, store_verdict::send);
    std::uint64_t last = 0;
    for (const photo_result& result : results) last = store_->record(result);
    // Ticket 0 means the store took no row, and waiting for it would succeed at once.
    ASSERT_NE(last, 0u) << store_->problem();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (store_->committed() < last && std::chrono::steady_clock::now() < until) {
      // Sleeps until the store signals or 50 ms pass, then looks at committed() again, so a missed
      // signal costs little time.
      pollfd wake{store_->wake_fd(), POLLIN, 0};
      ::poll(&wake, 1, 50);
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(store_->wake_fd(), &count, sizeof count);
    }
    ASSERT_GE(store_->committed(), last) << store_->problem();
  }

  // Gives a result that is not ok the HTTP status 503 and an error, but the same answer, so the
  // status alone sets it apart from a good one.
  static photo_result result_for(std::string path, std::optional<file_facts> file,
                                 photo_status status = photo_status::ok) {
    photo_result result;
    result.path = std::move(path);
    result.status = status;
    result.http_status = status == photo_status::ok ? 200 : 503;
    result.attempts = 1;
    result.ms = 12;
    result.at_unix_ms = 1766600000123;
    result.file = file;
    if (status != photo_status::ok) result.error = "the service is busy";
    result.has_answer = true;
    result.answer = R"({"results":[{"plate":"AB123CD"}]})";
    return result;
  }

  row_text row_of(const std::string& path) {
    std::optional<row_text> row = backend_->row(path);
    EXPECT_TRUE(row.has_value()) << "no row for " << path;
    // A missing row has already failed the test; eight empty columns, one for each name in column,
    // keep the caller's indexing within bounds.
    return row.value_or(row_text(8));
  }

  // Members are destroyed in reverse order, so the store goes before the backend, whose destructor
  // may remove the directory its file is in. Swapping these two lines would turn that round.
  std::unique_ptr<backend> backend_;
  std::unique_ptr<result_store> store_;
};

// The nanoseconds use all nine digits, so a store that kept only micro- or milliseconds would not
// recognise the file again.
constexpr file_facts recorded_file{2048, 1766000000, 123456789};

TEST_P(StoreContract, AFileIsDoneOnlyWhenItIsTheFileRecordedOk) {
  struct variant {
    const char* name;
    std::optional<file_facts> recorded;  // how the photo's row was written
    photo_status status;
    std::optional<file_facts> found;     // the file as found now
    store_verdict expected;
  };
  const file_facts same = recorded_file;
  // The facts count only when both sides have them: with none recorded or none found now, the path
  // and an ok status are enough for done. Any difference in size, second or nanosecond means send,
  // and so does a recorded status other than ok.
  const std::vector<variant> variants = {
      {"same_file", same, photo_status::ok, same, store_verdict::done},
      {"other_size", same, photo_status::ok, file_facts{same.size + 1, same.mtime_seconds, same.mtime_nanoseconds},
       store_verdict::send},
      // Rewritten since at the same size: only its mtime says so.
      {"same_size_new_second", same, photo_status::ok,
       file_facts{same.size, same.mtime_seconds + 1, same.mtime_nanoseconds}, store_verdict::send},
      {"same_size_new_nanosecond", same, photo_status::ok,
       file_facts{same.size, same.mtime_seconds, same.mtime_nanoseconds + 1}, store_verdict::send},
      {"no_facts_now", same, photo_status::ok, std::nullopt, store_verdict::done},
      {"recorded_without_facts", std::nullopt, photo_status::ok, same, store_verdict::done},
      {"recorded_not_ok", same, photo_status::http_error, same, store_verdict::send},
  };
  std::vector<photo_result> results;
  std::vector<store_candidate> now;
  // Builds results and candidates in the order of the variants, so one index names the same photo
  // in all three lists. Each variant has its own path and cannot affect another.
  for (const variant& v : variants) {
    const std::string path = std::string("/cam/") + v.name + ".jpg";
    results.push_back(result_for(path, v.recorded, v.status));
    now.push_back({path, v.found, ""});
  }
  recorded(results);
  // Asks the same store a second time, now that the rows are durable; recorded() asked once before
  // writing them.
  const std::vector<store_decision> decisions = decided(now);
  ASSERT_EQ(decisions.size(), variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    EXPECT_EQ(decisions[i].verdict, variants[i].expected) << variants[i].name;
  }
}

TEST_P(StoreContract, APhotoRewrittenAtTheSameSizeIsSentAgainAndThenDoneAsRewritten) {
  const std::string path = "/cam/rewritten.jpg";
  recorded({result_for(path, recorded_file)});
  // Same size, 60 seconds later and with 5 ns: 1766000000 + 60 seconds and 5 ns make the
  // 1766000060000000005 expected at the end.
  const file_facts rewritten{recorded_file.size, recorded_file.mtime_seconds + 60, 5};
  ASSERT_EQ(decided({{path, rewritten, ""}})[0].verdict, store_verdict::send);
  recorded({result_for(path, rewritten)});
  EXPECT_EQ(decided({{path, rewritten, ""}})[0].verdict, store_verdict::done);
  // The new row replaced the old facts, so the file as it first was now counts as a different one.
  EXPECT_EQ(decided({{path, recorded_file, ""}})[0].verdict, store_verdict::send);
  EXPECT_EQ(row_of(path)[mtime_ns], "1766000060000000005");
}

TEST_P(StoreContract, AnswersAreKeptWhole) {
  struct kept {
    const char* name;
    std::string answer;
    std::string whole;                 // what the row keeps
    std::optional<std::string> plate;  // what a JSON query of the row finds
  };
  // Valid JSON of 40000 characters, nested 20000 deep. It must come back unchanged, however deep
  // the database's own JSON functions can go.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  // Minifying removes spaces and nothing else: the repeated key n, 1e2 and -0.0 stay as spelled,
  // which a value parsed and written anew might not keep. The answers with a NUL byte give their
  // length, since the literal would otherwise end there.
  const std::vector<kept> answers = {
      {"json", "{ \"plate\" : \"AB123CD\", \"n\": 1e2, \"n\": -0.0 }", R"({"plate":"AB123CD","n":1e2,"n":-0.0})",
       "AB123CD"},
      {"json_nul_escape", R"({"plate":"AB\u0000CD"})", R"({"plate":"AB\u0000CD"})", std::nullopt},
      {"json_lone_surrogate", R"({"s":"\ud800"})", R"({"s":"\ud800"})", std::nullopt},
      {"json_deep", deep, deep, std::nullopt},
      {"text", "plate AB123CD", "plate AB123CD", std::nullopt},
      {"text_with_nul", std::string("AB\0CD", 5), std::string("AB\0CD", 5), std::nullopt},
      {"bytes", std::string("\xff\xd8\x00\x01", 4), std::string("\xff\xd8\x00\x01", 4), std::nullopt},
      {"empty", "", "", std::nullopt},
  };
  std::vector<photo_result> results;
  for (const kept& k : answers) {
    photo_result result = result_for(std::string("/cam/") + k.name + ".jpg", recorded_file);
    result.answer = k.answer;
    results.push_back(std::move(result));
  }
  recorded(results);
  // None of these answers may fail the store, since a failed store takes no further rows.
  EXPECT_EQ(store_->problem(), "");
  for (const kept& k : answers) {
    const row_text row = row_of(std::string("/cam/") + k.name + ".jpg");
    // "<null>" can never be hex, so a row without any answer differs from the empty answer, whose
    // hex is an empty text.
    EXPECT_EQ(row[answer_hex].value_or("<null>"), hex(k.whole)) << k.name;
    // An empty plate means the query's result is not checked, not that it has to be NULL.
    if (k.plate) {
      EXPECT_EQ(row[plate], k.plate) << k.name;
    }
  }
}

TEST_P(StoreContract, PathsAreTheirExactBytes) {
  struct named {
    const char* name;
    std::string path;
    std::string text;  // the path as text: bytes that are not UTF-8 replaced
  };
  // Each byte that is not UTF-8 becomes one replacement character in the text: ff fe gives two,
  // and the e9 before the dot gives one. The quote and backslash must come through both columns
  // unchanged.
  const std::vector<named> paths = {
      {"utf8", "/cam/caf\xc3\xa9.jpg", "/cam/caf\xc3\xa9.jpg"},
      {"latin1", "/cam/caf\xe9.jpg", "/cam/caf\xef\xbf\xbd.jpg"},
      {"not_utf8_at_all", "/cam/\xff\xfe.jpg", "/cam/\xef\xbf\xbd\xef\xbf\xbd.jpg"},
      {"quote_and_backslash", "/cam/a'b\\\"c.jpg", "/cam/a'b\\\"c.jpg"},
  };
  std::vector<photo_result> results;
  for (const named& n : paths) results.push_back(result_for(n.path, recorded_file));
  recorded(results);
  for (const named& n : paths) {
    const row_text row = row_of(n.path);
    EXPECT_EQ(row[path_hex], hex(n.path)) << n.name;
    EXPECT_EQ(row[path_text], n.text) << n.name;
  }
  // The path whose text the Latin-1 one shows is another photo.
  const std::vector<store_decision> decisions =
      decided({{paths[1].path, recorded_file, ""}, {paths[1].text, recorded_file, ""}});
  EXPECT_EQ(decisions[0].verdict, store_verdict::done);
  // Different paths can share one text, so a store that looked photos up by the text column would
  // wrongly say done here.
  EXPECT_EQ(decisions[1].verdict, store_verdict::send);
}

TEST_P(StoreContract, MtimeIsWrittenToTheNanosecond) {
  struct moment {
    const char* name;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    const char* text;  // as the result line writes it: the fewest digits that keep it exact
    const char* ns;
  };
  // The fraction has no digits, three, six or nine, whichever is the fewest that is exact:
  // 120000000 ns is .120. Before 1970 the nanoseconds still count forward, so second -1 plus
  // 500000000 ns is -500000000 in all and reads 23:59:59.500.
  const std::vector<moment> moments = {
      {"whole_second", 1766000000, 0, "2025-12-17T19:33:20Z", "1766000000000000000"},
      {"milliseconds", 1766000000, 120000000, "2025-12-17T19:33:20.120Z", "1766000000120000000"},
      {"microseconds", 1766000000, 123456000, "2025-12-17T19:33:20.123456Z", "1766000000123456000"},
      {"nanoseconds", 1766000000, 123456789, "2025-12-17T19:33:20.123456789Z", "1766000000123456789"},
      {"one_nanosecond", 1766000000, 1, "2025-12-17T19:33:20.000000001Z", "1766000000000000001"},
      {"before_1970", -1, 500000000, "1969-12-31T23:59:59.500Z", "-500000000"},
  };
  std::vector<photo_result> results;
  for (const moment& m : moments) {
    results.push_back(result_for(std::string("/cam/") + m.name + ".jpg", file_facts{10, m.seconds, m.nanoseconds}));
  }
  recorded(results);
  for (const moment& m : moments) {
    const row_text row = row_of(std::string("/cam/") + m.name + ".jpg");
    // Checks the text and the number separately, since they are two columns and either could lose
    // digits on its own.
    EXPECT_EQ(row[mtime], m.text) << m.name;
    EXPECT_EQ(row[mtime_ns], m.ns) << m.name;
    EXPECT_EQ(row[size], "10") << m.name;
    EXPECT_EQ(row[status], "ok") << m.name;
  }
}

std::vector<backend_case> backends() {
  // The lambdas run later, in SetUp, so listing the backends creates no directory and contacts no
  // server.
  std::vector<backend_case> cases = {{"sqlite", [] { return std::make_unique<sqlite_backend>(); }}};
#ifdef ORV_WITH_POSTGRES
  cases.push_back({"postgres", [] { return std::make_unique<postgres_backend>(); }});
#endif
  return cases;
}

// Runs each test of the contract once for every backend in the list; a new backend needs only its
// class and an entry in backends().
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::batch
