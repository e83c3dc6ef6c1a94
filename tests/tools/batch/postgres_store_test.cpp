// The PostgreSQL store against a real server that with_postgres.py starts
// for this program: claims between workers, leases, what a result row
// keeps, the schema checks, and what a message may show.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/event_fd.h"

#include "store/postgres_link.h"
#include "store/result_store.h"

namespace orv::batch {

namespace {

using namespace std::chrono_literals;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base_uri_ = environment("ORV_TEST_POSTGRES_URI");
    if (base_uri_.empty()) GTEST_SKIP() << "run by with_postgres.py, which starts the server";
    static int databases = 0;
    database_ = "store" + std::to_string(++databases);
    ASSERT_TRUE(query_on(base_uri_, "DROP DATABASE IF EXISTS " + database_));
    ASSERT_TRUE(query_on(base_uri_, "CREATE DATABASE " + database_));
    uri_ = uri_of(database_);
  }

  std::string uri_of(const std::string& database) const {
    std::string uri = base_uri_;
    const std::size_t slash = uri.find("@/") + 1;
    return uri.replace(slash + 1, uri.find('?') - slash - 1, database);
  }

  static postgres_rows query_on(const std::string& uri, const std::string& sql) {
    postgres_link link(uri);
    std::string problem;
    if (!link.connect(problem)) {
      ADD_FAILURE() << problem;
      return nullptr;
    }
    postgres_rows rows = link.run(sql.c_str(), {}, problem);
    if (!rows) ADD_FAILURE() << sql << ": " << problem;
    return rows;
  }
  postgres_rows query(const std::string& sql) const { return query_on(uri_, sql); }
  std::string single(const std::string& sql) const {
    postgres_rows rows = query(sql);
    if (!rows || PQntuples(rows.get()) != 1) return "<no row>";
    return PQgetisnull(rows.get(), 0, 0) ? "<null>" : PQgetvalue(rows.get(), 0, 0);
  }

  std::unique_ptr<result_store> open(const std::string& host, std::chrono::seconds lease = 60s) const {
    store_settings settings;
    settings.host_name = host;
    settings.lease = lease;
    std::string problem;
    auto store = open_postgres_store(uri_, settings, problem);
    EXPECT_NE(store, nullptr) << problem;
    return store;
  }

  static std::vector<store_candidate> candidates(int count, std::uint64_t size = 100) {
    std::vector<store_candidate> made;
    for (int i = 0; i < count; ++i) {
      made.push_back({"/photos/" + std::to_string(i) + ".jpg", file_facts{size, 1766000000 + i, 5}, ""});
    }
    return made;
  }

  static std::vector<store_decision> decided(result_store& store, const std::vector<store_candidate>& photos) {
    std::vector<store_decision> decisions;
    EXPECT_EQ(store.decide(photos, decisions), store_step::done) << store.problem();
    return decisions;
  }

  static std::size_t count_of(const std::vector<store_decision>& decisions, store_verdict verdict) {
    std::size_t n = 0;
    for (const store_decision& decision : decisions) n += decision.verdict == verdict ? 1 : 0;
    return n;
  }

  static photo_result ok_result(const store_candidate& photo, std::string answer = "{\"plate\":\"A12345\"}") {
    photo_result result;
    result.path = photo.path;
    result.status = photo_status::ok;
    result.http_status = 200;
    result.attempts = 1;
    result.has_answer = true;
    result.answer = std::move(answer);
    result.file = photo.file;
    result.at_unix_ms = 1766600000123;
    return result;
  }

  // Waits until every row recorded is durable.
  static void wait_committed(result_store& store, std::uint64_t ticket) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (store.committed() < ticket && std::chrono::steady_clock::now() < deadline) {
      pollfd wake{store.wake_fd(), POLLIN, 0};
      ::poll(&wake, 1, 50);
    }
    ASSERT_GE(store.committed(), ticket) << store.problem();
  }

  std::string base_uri_, database_, uri_;
};

TEST_F(PostgresStore, ClaimsSplitPhotosBetweenWorkers) {
  auto first = open("site-a");
  auto second = open("site-b");
  ASSERT_TRUE(first && second);
  const auto photos = candidates(200);
  const auto mine = decided(*first, {photos.begin(), photos.begin() + 120});
  EXPECT_EQ(count_of(mine, store_verdict::send), 120u);
  const auto theirs = decided(*second, photos);
  EXPECT_EQ(count_of(theirs, store_verdict::send), 80u);
  EXPECT_EQ(count_of(theirs, store_verdict::claimed), 120u);
  EXPECT_EQ(theirs[0].holder, "site-a");
  // Asked again, a worker keeps what it holds and gets nothing of the other's.
  EXPECT_EQ(count_of(decided(*first, photos), store_verdict::send), 120u);

  std::uint64_t ticket = 0;
  for (int i = 0; i < 60; ++i) ticket = first->record(ok_result(photos[static_cast<std::size_t>(i)]));
  wait_committed(*first, ticket);
  const auto after = decided(*second, {photos.begin(), photos.begin() + 120});
  EXPECT_EQ(count_of(after, store_verdict::done), 60u);
  EXPECT_EQ(count_of(after, store_verdict::claimed), 60u);
  EXPECT_EQ(single("SELECT count(*) FROM photos WHERE worker IS NOT NULL"), "140");
  // A run that ends gives back what it still holds.
  EXPECT_TRUE(first->finish());
  const auto taken_over = decided(*second, {photos.begin(), photos.begin() + 120});
  EXPECT_EQ(count_of(taken_over, store_verdict::done), 60u);
  EXPECT_EQ(count_of(taken_over, store_verdict::send), 60u);
  EXPECT_TRUE(second->finish());
  EXPECT_EQ(single("SELECT count(*) FROM photos WHERE worker IS NOT NULL"), "0");
}

TEST_F(PostgresStore, DoneOnlyForTheSameFile) {
  auto store = open("site-a");
  ASSERT_TRUE(store);
  const auto photos = candidates(1);
  ASSERT_EQ(count_of(decided(*store, photos), store_verdict::send), 1u);
  wait_committed(*store, store->record(ok_result(photos[0])));
  struct row {
    const char* name;
    std::optional<file_facts> file;
    store_verdict expected;
  };
  const file_facts same = *photos[0].file;
  const row rows[] = {
      {"SameFacts", same, store_verdict::done},
      {"OtherSize", file_facts{same.size + 1, same.mtime_seconds, same.mtime_nanoseconds}, store_verdict::send},
      {"OtherNanoseconds", file_facts{same.size, same.mtime_seconds, same.mtime_nanoseconds + 1}, store_verdict::send},
      {"NoFacts", std::nullopt, store_verdict::done},
  };
  for (const row& r : rows) {
    auto fresh = open("site-b");
    ASSERT_TRUE(fresh);
    const auto decisions = decided(*fresh, {{photos[0].path, r.file, ""}});
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].verdict, r.expected) << r.name;
    EXPECT_TRUE(fresh->finish());
  }
  // A result that is not ok is sent again, whatever the facts.
  auto again = open("site-c");
  ASSERT_EQ(count_of(decided(*again, photos), store_verdict::done), 1u);
  EXPECT_TRUE(again->finish());
  ASSERT_TRUE(query("UPDATE photos SET status = 'http_error'"));
  auto retry = open("site-c");
  EXPECT_EQ(count_of(decided(*retry, photos), store_verdict::send), 1u);
}

TEST_F(PostgresStore, LeaseOfADeadWorkerRunsOut) {
  auto store = open("site-b");
  ASSERT_TRUE(store);
  const auto photos = candidates(3);
  // A worker that died holding two photos: one lease just ended, one runs.
  ASSERT_TRUE(query("INSERT INTO photos (path_bytes, path, worker, worker_host, lease_until) VALUES"
                    " (convert_to('/photos/0.jpg', 'UTF8'), '/photos/0.jpg', 'dead:1:x', 'site-dead', now() - interval '1 second'),"
                    " (convert_to('/photos/1.jpg', 'UTF8'), '/photos/1.jpg', 'dead:1:x', 'site-dead', now() + interval '2 seconds')"));
  auto decisions = decided(*store, photos);
  EXPECT_EQ(decisions[0].verdict, store_verdict::send);
  EXPECT_EQ(decisions[1].verdict, store_verdict::claimed);
  EXPECT_EQ(decisions[1].holder, "site-dead");
  EXPECT_EQ(decisions[2].verdict, store_verdict::send);
  std::this_thread::sleep_for(2500ms);
  decisions = decided(*store, {photos[1]});
  EXPECT_EQ(decisions[0].verdict, store_verdict::send);
  EXPECT_EQ(single("SELECT worker_host FROM photos WHERE path = '/photos/1.jpg'"), "site-b");
}

TEST_F(PostgresStore, LiveWorkerRenewsItsLease) {
  auto holder = open("site-a", 3s);
  auto other = open("site-b", 3s);
  ASSERT_TRUE(holder && other);
  const auto photos = candidates(5);
  ASSERT_EQ(count_of(decided(*holder, photos), store_verdict::send), 5u);
  // Twice the lease: renewed every third of it, the claim holds.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(count_of(decided(*other, photos), store_verdict::claimed), 5u);
  EXPECT_EQ(holder->release({photos[0].path, photos[1].path}), store_step::done);
  EXPECT_EQ(count_of(decided(*other, photos), store_verdict::send), 2u);
}

TEST_F(PostgresStore, RenewalLearnsWhichClaimsAreStillHeld) {
  auto store = open("site-a", 3s);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->holds_claims());
  const auto photos = candidates(3);
  ASSERT_EQ(count_of(decided(*store, photos), store_verdict::send), 3u);
  EXPECT_EQ(store->standing(photos[0].path), claim_standing::held);
  // Taken over, as another worker would once this one's lease ran out.
  ASSERT_TRUE(query("UPDATE photos SET worker = 'other:1:x', worker_host = 'site-x' WHERE path = '/photos/0.jpg'"));
  // Renewed every second: within the lease it knows.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store->standing(photos[0].path) != claim_standing::lost && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(store->standing(photos[0].path), claim_standing::lost);
  EXPECT_EQ(store->standing(photos[1].path), claim_standing::held);
  // Its result, written all the same, leaves the other's claim alone.
  wait_committed(*store, store->record(ok_result(photos[0])));
  EXPECT_EQ(single("SELECT status || ' ' || worker FROM photos WHERE path = '/photos/0.jpg'"), "ok other:1:x");
  EXPECT_TRUE(store->finish());
  EXPECT_EQ(single("SELECT string_agg(coalesce(worker, '-'), ',' ORDER BY path) FROM photos"), "other:1:x,-,-");
}

TEST_F(PostgresStore, LiveWorkersSplitThePhotosIntoShares) {
  auto first = open("site-a");
  auto second = open("site-b");
  ASSERT_TRUE(first && second);
  // The shares are counted again at a decision a second after the last.
  const auto recount = [&](result_store& store) {
    std::this_thread::sleep_for(1100ms);
    decided(store, candidates(1));
  };
  recount(*first);
  const auto photos = candidates(1000);
  std::size_t firsts = 0, seconds = 0;
  for (const store_candidate& photo : photos) {
    const bool in_first = first->in_own_share(photo.path);
    EXPECT_NE(in_first, second->in_own_share(photo.path)) << photo.path;
    (in_first ? firsts : seconds) += 1;
  }
  EXPECT_GT(firsts, 350u);
  EXPECT_GT(seconds, 350u);
  EXPECT_EQ(single("SELECT count(*) FROM fleet_workers"), "2");
  // A worker that ends leaves its share to the others.
  EXPECT_TRUE(second->finish());
  EXPECT_EQ(single("SELECT count(*) FROM fleet_workers"), "1");
  recount(*first);
  for (const store_candidate& photo : photos) EXPECT_TRUE(first->in_own_share(photo.path)) << photo.path;
}

TEST_F(PostgresStore, CallsEndAtTheirDeadlineWithoutACancel) {
  ASSERT_TRUE(query("CREATE TABLE held (n integer)"));
  postgres_link holder(uri_);
  std::string problem;
  ASSERT_TRUE(holder.connect(problem)) << problem;
  ASSERT_TRUE(holder.run("BEGIN; LOCK TABLE held", {}, problem)) << problem;
  using clock = std::chrono::steady_clock;

  {
    postgres_link blocked(uri_, 1s);
    ASSERT_TRUE(blocked.connect(problem)) << problem;
    const auto began = clock::now();
    EXPECT_FALSE(blocked.run("SELECT count(*) FROM held", {}, problem));
    EXPECT_GE(clock::now() - began, 1s);
    EXPECT_TRUE(blocked.last_failure_was_connection());
    EXPECT_FALSE(blocked.connected()) << "a call past its deadline drops its connection";
    EXPECT_NE(problem.find("did not answer within 1 s"), std::string::npos) << problem;
  }
  {
    // The run's signals, say: the call ends once the descriptor is readable.
    orv::detail::event_fd interrupt;
    postgres_link blocked(uri_, 3600s);
    blocked.end_calls_when_readable(interrupt.fd());
    ASSERT_TRUE(blocked.connect(problem)) << problem;
    std::thread teller([&] {
      std::this_thread::sleep_for(200ms);
      interrupt.tell();
    });
    EXPECT_FALSE(blocked.run("SELECT count(*) FROM held", {}, problem));
    teller.join();
    EXPECT_TRUE(blocked.last_failure_was_interrupt());
    EXPECT_TRUE(blocked.last_failure_was_connection());
  }
  {
    // Hurried from another thread, a call under way ends too.
    postgres_link blocked(uri_, 3600s);
    ASSERT_TRUE(blocked.connect(problem)) << problem;
    std::thread hurrier([&] {
      std::this_thread::sleep_for(200ms);
      blocked.hurry(0ms);
    });
    EXPECT_FALSE(blocked.run("SELECT count(*) FROM held", {}, problem));
    hurrier.join();
    EXPECT_TRUE(blocked.last_failure_was_connection());
    EXPECT_FALSE(blocked.last_failure_was_interrupt());
  }
  {
    // The server's own time-outs pass as a lost connection does; the
    // connection itself is fine.
    struct row {
      const char* setting;
      const char* state;
    } rows[] = {{"SET lock_timeout = '100ms'", "lock timeout"}, {"SET statement_timeout = '100ms'", "statement timeout"}};
    for (const row& r : rows) {
      postgres_link timed(uri_);
      ASSERT_TRUE(timed.connect(problem)) << problem;
      ASSERT_TRUE(timed.run(r.setting, {}, problem)) << problem;
      EXPECT_FALSE(timed.run("SELECT count(*) FROM held", {}, problem));
      EXPECT_TRUE(timed.last_failure_was_connection()) << r.setting << ": " << problem;
      EXPECT_NE(problem.find(r.state), std::string::npos) << problem;
      EXPECT_TRUE(timed.connected());
    }
  }
  EXPECT_TRUE(holder.run("ROLLBACK", {}, problem)) << problem;
}

TEST_F(PostgresStore, RowsKeepTheAnswerWhole) {
  auto store = open("site-a");
  ASSERT_TRUE(store);
  const auto photos = candidates(6);
  ASSERT_EQ(count_of(decided(*store, photos), store_verdict::send), 6u);
  // JSON that jsonb refuses, in the batch of the others: written as text.
  store->record(ok_result(photos[4], "{\"s\":\"\\ud800\"}"));
  store->record(ok_result(photos[5], "[\"\\\\u0000 is two characters\"]"));
  store->record(ok_result(photos[0], "{ \"plate\" : \"A12345\", \"n\": 1e2 }"));
  store->record(ok_result(photos[1], "plain words"));
  store->record(ok_result(photos[2], std::string("\xff\x00\x01", 3)));
  wait_committed(*store, store->record(ok_result(photos[3], "{\"s\":\"a\\u0000b\"}")));
  const std::string which =
      "SELECT coalesce(answer::text, '') || '|' || coalesce(answer_text, '') || '|' ||"
      " coalesce(encode(answer_bytes, 'hex'), '') FROM photos WHERE path = ";
  // JSON as jsonb for queries, and as the line showed it.
  EXPECT_EQ(single(which + "'/photos/0.jpg'"), "{\"n\": 100, \"plate\": \"A12345\"}|{\"plate\":\"A12345\",\"n\":1e2}|");
  EXPECT_EQ(single(which + "'/photos/1.jpg'"), "|plain words|");
  EXPECT_EQ(single(which + "'/photos/2.jpg'"), "||ff0001");
  EXPECT_EQ(single(which + "'/photos/3.jpg'"), "|{\"s\":\"a\\u0000b\"}|");
  EXPECT_EQ(single(which + "'/photos/4.jpg'"), "|{\"s\":\"\\ud800\"}|");
  EXPECT_EQ(single("SELECT answer_text FROM photos WHERE path = '/photos/5.jpg'"), "[\"\\\\u0000 is two characters\"]");
  EXPECT_EQ(single("SELECT answer->>'plate' FROM photos WHERE path = '/photos/0.jpg'"), "A12345");
  EXPECT_EQ(single("SELECT size || ' ' || mtime || ' ' || mtime_ns || ' ' || host || ' ' ||"
                   " to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') FROM photos"
                   " WHERE path = '/photos/0.jpg'"),
            "100 2025-12-17T19:33:20.000000005Z 1766000000000000005 site-a 2025-12-24T18:13:20.123");
  EXPECT_EQ(single("SELECT count(*) FROM photos WHERE worker IS NULL AND status = 'ok'"), "6");
}

// Valid JSON nested deeper than jsonb's parser goes: the server refuses
// the whole statement, and once refused the store went down for good.
TEST_F(PostgresStore, AnAnswerTooDeepForJsonbIsKeptAsTextAndTheStoreGoesOn) {
  auto store = open("site-a");
  ASSERT_TRUE(store);
  const auto photos = candidates(4);
  ASSERT_EQ(count_of(decided(*store, photos), store_verdict::send), 4u);
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  store->record(ok_result(photos[0]));
  store->record(ok_result(photos[1], deep));
  wait_committed(*store, store->record(ok_result(photos[2], "{\"plate\":\"AB123CD\"}")));
  // A later batch is written as before.
  wait_committed(*store, store->record(ok_result(photos[3])));
  EXPECT_EQ(store->problem(), "");
  EXPECT_EQ(single("SELECT answer IS NULL AND answer_text = repeat('[', 20000) || repeat(']', 20000)"
                   " AND error IS NULL FROM photos WHERE path = '/photos/1.jpg'"),
            "t");
  EXPECT_EQ(single("SELECT string_agg(answer->>'plate', ',' ORDER BY path) FROM photos WHERE path <> '/photos/1.jpg'"),
            "A12345,AB123CD,A12345");
  EXPECT_EQ(single("SELECT count(*) FROM photos WHERE worker IS NULL AND status = 'ok'"), "4");
  EXPECT_TRUE(store->finish()) << store->problem();
}

TEST_F(PostgresStore, PathsAreTheirExactBytes) {
  auto store = open("site-a");
  ASSERT_TRUE(store);
  const std::vector<store_candidate> photos = {{"/photos/caf\xe9.jpg", std::nullopt, ""},
                                               {"/photos/\"quoted\\,{x}\".jpg", std::nullopt, ""},
                                               {"/photos/caf\xe9.jpg", std::nullopt, ""}};
  const auto decisions = decided(*store, photos);
  ASSERT_EQ(decisions.size(), 3u);
  EXPECT_EQ(decisions[0].verdict, store_verdict::send);
  EXPECT_EQ(decisions[1].verdict, store_verdict::send);
  EXPECT_NE(decisions[2].verdict, store_verdict::send) << "a path given twice is sent once";
  photo_result result = ok_result(photos[0], "{}");
  result.file.reset();
  wait_committed(*store, store->record(result));
  EXPECT_EQ(single("SELECT encode(path_bytes, 'hex') || ' ' || path FROM photos WHERE status = 'ok'"),
            "2f70686f746f732f636166e92e6a7067 /photos/caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(single("SELECT path FROM photos WHERE path_bytes = convert_to('/photos/\"quoted\\,{x}\".jpg', 'UTF8')"),
            "/photos/\"quoted\\,{x}\".jpg");
}

TEST_F(PostgresStore, RefusesWhatItCannotUse) {
  const std::string password = environment("ORV_TEST_POSTGRES_PASSWORD");
  std::string wrong_password = uri_;
  wrong_password.replace(wrong_password.find(password), password.size(), "not-" + password);
  const std::string other_schema = "CREATE TABLE photos (id integer)";
  const std::string newer = "CREATE TABLE photos_schema (version integer); INSERT INTO photos_schema VALUES (7);"
                            " CREATE TABLE photos (id integer)";
  struct row {
    const char* name;
    std::string uri;
    std::string setup;
    std::string expected;  // a part of the message
  } rows[] = {
      {"WrongPassword", wrong_password, "", "password authentication failed"},
      {"NoServer", uri_of(database_) + "x&port=1", "", "cannot use --db postgresql://orv:***@/"},
      {"NoDatabase", uri_of("nothing_here"), "", "does not exist"},
      {"OtherSchema", uri_, other_schema, "another schema"},
      {"NewerSchema", uri_, newer, "version 7, newer than this orv-plate-batch (1)"},
      {"BadUri", "postgresql://orv:" + password + "@/x?nonsense=1", "", "invalid --db URI"},
  };
  for (const row& r : rows) {
    if (!r.setup.empty()) {
      ASSERT_TRUE(query("DROP TABLE IF EXISTS photos; DROP TABLE IF EXISTS photos_schema"));
      ASSERT_TRUE(query(r.setup));
    }
    std::string problem;
    store_settings settings;
    settings.host_name = "site-a";
    EXPECT_EQ(open_postgres_store(r.uri, settings, problem), nullptr) << r.name;
    EXPECT_NE(problem.find(r.expected), std::string::npos) << r.name << ": " << problem;
    EXPECT_EQ(problem.find(password), std::string::npos) << r.name << ": " << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << r.name << ": " << problem;
  }
}

TEST(PostgresRedaction, NoPasswordLeftInAnyForm) {
  struct row {
    const char* text;
    const char* password;
    const char* expected;
  };
  const row rows[] = {
      {"postgresql://u:s3cret@db.example/x", "", "postgresql://u:***@db.example/x"},
      {"postgres://u:p%40ss@h:5432/x?sslmode=require", "", "postgres://u:***@h:5432/x?sslmode=require"},
      {"postgresql://u@h/x?password=s3cret&sslmode=require", "", "postgresql://u@h/x?password=***&sslmode=require"},
      {"postgresql://u:a:b@c@h/x", "", "postgresql://u:***@h/x"},
      {"postgresql:///x?host=/tmp", "", "postgresql:///x?host=/tmp"},
      {"host=h password=s3cret dbname=x", "", "host=h password=*** dbname=x"},
      {"FATAL: role \"s3cret\" has s3cret", "s3cret", "FATAL: role \"***\" has ***"},
  };
  for (const row& r : rows) EXPECT_EQ(redact_password(r.text, r.password), r.expected) << r.text;
}

}  // namespace

}  // namespace orv::batch
