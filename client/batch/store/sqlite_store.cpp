#include "store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "results/rfc3339_time.h"
#include "results/utf8.h"
#include "store/read_rows.h"
#include "store/result_store.h"
#include "store/row_fields.h"
#include "store/row_writer.h"

namespace orv::batch {

namespace {

// The schema of version 1. One row per path, keyed by the path's exact
// bytes; `path` is the same path as text (bytes that are not UTF-8
// replaced), for people and queries. The answer is in the first of
// `answer` (JSON, minified), `answer_text` (UTF-8) and `answer_bytes`
// that keeps it whole, as in the result lines (JSON that SQLite's JSON
// functions cannot read is in `answer_text`). Times are RFC 3339 in UTC;
// `mtime_ns` is the modification time in nanoseconds since 1970, which
// decides whether a file is the one recorded.
constexpr const char* schema_sql =
    "CREATE TABLE photos ("
    " id INTEGER PRIMARY KEY,"
    " path_bytes BLOB NOT NULL UNIQUE,"
    " path TEXT NOT NULL,"
    " size INTEGER,"
    " mtime TEXT,"
    " mtime_ns INTEGER,"
    " status TEXT NOT NULL,"
    " http_status INTEGER NOT NULL,"
    " curl_code INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " ms INTEGER NOT NULL,"
    " error TEXT,"
    " answer TEXT,"
    " answer_text TEXT,"
    " answer_bytes BLOB,"
    " at TEXT NOT NULL,"
    " host TEXT NOT NULL);"
    "CREATE INDEX photos_status_at ON photos (status, at);"
    "CREATE TABLE current_run ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " host TEXT NOT NULL,"
    " pid INTEGER NOT NULL,"
    " started TEXT NOT NULL);";

constexpr const char* photo_columns[] = {"id",          "path_bytes", "path",  "size",   "mtime",       "mtime_ns",
                                         "status",      "http_status", "curl_code", "attempts", "ms", "error",
                                         "answer",      "answer_text", "answer_bytes", "at",  "host"};

constexpr const char* upsert_sql =
    "INSERT INTO photos (path_bytes, path, size, mtime, mtime_ns, status, http_status, curl_code, attempts, ms,"
    " error, answer, answer_text, answer_bytes, at, host) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
    " ?12, ?13, ?14, ?15, ?16) ON CONFLICT (path_bytes) DO UPDATE SET path = excluded.path, size = excluded.size,"
    " mtime = excluded.mtime, mtime_ns = excluded.mtime_ns, status = excluded.status,"
    " http_status = excluded.http_status, curl_code = excluded.curl_code, attempts = excluded.attempts,"
    " ms = excluded.ms, error = excluded.error, answer = excluded.answer, answer_text = excluded.answer_text,"
    " answer_bytes = excluded.answer_bytes, at = excluded.at, host = excluded.host";

constexpr const char* lookup_sql = "SELECT status, size, mtime_ns FROM photos WHERE path_bytes = ?1";

// With --camera or --plate: the photo's camera, and with --plate its reads,
// one row each, in a table of their own. Added to a file of version 1 when
// a run first reads plates; a run that does not leaves the file as it is.
constexpr const char* reads_schema_sql =
    "CREATE TABLE IF NOT EXISTS reads ("
    " path_bytes BLOB NOT NULL,"
    " read_index INTEGER NOT NULL,"
    " camera TEXT NOT NULL,"
    " at TEXT NOT NULL,"
    " plate TEXT NOT NULL,"
    " normalized TEXT NOT NULL,"
    " fields TEXT NOT NULL,"
    " watch_label TEXT,"
    " watch_entry TEXT,"
    " watch_distance REAL,"
    " PRIMARY KEY (path_bytes, read_index));"
    "CREATE INDEX IF NOT EXISTS reads_normalized ON reads (normalized);";
constexpr const char* camera_sql = "UPDATE photos SET camera = ?2 WHERE path_bytes = ?1";
constexpr const char* forget_reads_sql = "DELETE FROM reads WHERE path_bytes = ?1";
constexpr const char* insert_read_sql =
    "INSERT INTO reads (path_bytes, read_index, camera, at, plate, normalized, fields, watch_label, watch_entry,"
    " watch_distance) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// A second run on the same file is refused: a run holds an flock() on
// the file for as long as it has it open. Such locks live beside the
// fcntl() byte-range locks SQLite takes, never in their way, and end with
// the process, also one killed with SIGKILL, so a crashed run never
// blocks the next.

// Rows are gathered for this long after the first of them arrives, or
// until this many are waiting, and then committed in one transaction: a
// row is durable within about 25 ms plus one commit (a WAL append and an
// fsync), well within 100 ms of its line, and a busy run commits some
// hundreds of rows at a time.
constexpr row_pace sqlite_pace{std::chrono::milliseconds(25), 2048};

std::string at_text(std::int64_t unix_ms) { return rfc3339_utc_ms(unix_ms); }

// SQLite's words for the last failure, with the system's when it has them:
// "disk I/O error" alone does not say that the disk is full.
std::string cause_of(sqlite3* db) {
  std::string cause = sqlite3_errmsg(db);
  const int error = sqlite3_system_errno(db);
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  if (error != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
    cause += std::string(" (") + std::strerror(error) + ")";
  }
  return cause;
}

// A prepared statement, finalized with its owner.
class statement {
 public:
  statement() = default;
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement() { sqlite3_finalize(handle_); }
  bool prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &handle_, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* get() const { return handle_; }
  void reset() {
    sqlite3_finalize(handle_);
    handle_ = nullptr;
  }

 private:
  sqlite3_stmt* handle_ = nullptr;
};

class connection {
 public:
  connection() = default;
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { sqlite3_close_v2(db_); }
  sqlite3* get() const { return db_; }
  sqlite3** place() { return &db_; }

 private:
  sqlite3* db_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<std::int64_t> single_integer(sqlite3* db, const char* sql) {
  statement query;
  if (!query.prepare(db, sql) || sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(query.get(), 0);
}

class sqlite_store final : public result_store, private row_sink {
 public:
  sqlite_store(std::string file, const store_settings& settings)
      : file_(std::move(file)), host_(settings.host_name), reads_(settings.reads), writer_(*this, sqlite_pace) {}
  sqlite_store(const sqlite_store&) = delete;
  sqlite_store& operator=(const sqlite_store&) = delete;
  ~sqlite_store() override {
    finish();
    if (lock_fd_ != -1) ::close(lock_fd_);
  }

  bool open(std::string& problem);

  store_step decide(const std::vector<store_candidate>& candidates, std::vector<store_decision>& decisions) override;
  std::uint64_t record(const photo_result& result) override { return writer_.record(result); }
  std::uint64_t committed() const override { return writer_.committed(); }
  int wake_fd() const override { return writer_.wake_fd(); }
  store_step release(const std::vector<std::string>&) override { return store_step::done; }
  bool finish() override;
  std::string problem() const override { return writer_.problem(); }

 private:

  std::string failure(const std::string& cause) const { return "cannot use --db file '" + file_ + "': " + cause; }
  std::string failure(sqlite3* db) const { return failure(cause_of(db)); }
  bool lock_run(std::string& problem);
  std::string holder_text();
  bool check_schema(bool& fresh, std::string& problem);
  row_step write(const std::vector<queued_row>& rows, std::string& problem) override;
  bool write_rows(const std::vector<queued_row>& rows, std::string& cause);
  bool add_reads_schema(std::string& problem);
  bool write_reads(const photo_result& result, const std::string& path_bytes);

  const std::string file_;
  const std::string host_;
  const bool reads_;
  int lock_fd_ = -1;
  connection writer_db_;  // the writer thread's, after open()
  connection reader_db_;  // decide()'s
  bool json_functions_take(const std::string& json);

  statement upsert_;
  statement json_check_;
  statement lookup_;
  statement camera_;
  statement forget_reads_;
  statement insert_read_;
  row_writer writer_;
};

bool sqlite_store::lock_run(std::string& problem) {
  // The file holds plate numbers: one this run makes is its owner's alone
  // whatever the umask, and SQLite gives the -wal and -shm beside it the
  // file's own mode. A file that exists keeps the mode its owner chose.
  lock_fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  const bool made = lock_fd_ != -1;
  if (!made && errno == EEXIST) lock_fd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
  if (lock_fd_ == -1) {
    problem = failure(errno == EACCES || errno == EROFS ? std::string("it cannot be written (") + std::strerror(errno) + ")"
                                                         : std::strerror(errno));
    return false;
  }
  struct stat status {};
  if (::fstat(lock_fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = failure("not a regular file");
    return false;
  }
  if (made && ::fchmod(lock_fd_, S_IRUSR | S_IWUSR) != 0) {
    problem = failure(std::string("cannot make it private: ") + std::strerror(errno));
    return false;
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) {
    problem = failure(std::string("cannot lock it: ") + std::strerror(errno));
    return false;
  }
  problem = failure("another run is using it (" + holder_text() + "); give each run its own file");
  return false;
}

// Who holds the file, as its run wrote it down when it started.
std::string sqlite_store::holder_text() {
  connection db;
  if (sqlite3_open_v2(file_.c_str(), db.place(), SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db.get(), 1000);
    statement query;
    if (query.prepare(db.get(), "SELECT pid, host, started FROM current_run") && sqlite3_step(query.get()) == SQLITE_ROW) {
      const auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(query.get(), column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
      };
      return "orv-plate-batch process " + text(0) + " on " + text(1) + ", started " + text(2);
    }
  }
  return "a process that has only just started";
}

bool sqlite_store::check_schema(bool& fresh, std::string& problem) {
  sqlite3* db = writer_db_.get();
  // The first read of the file: one that is not a database fails here.
  const auto application_id = single_integer(db, "PRAGMA application_id");
  const auto version = single_integer(db, "PRAGMA user_version");
  const auto tables = single_integer(db, "SELECT count(*) FROM sqlite_schema");
  if (!application_id || !version || !tables) {
    const int code = sqlite3_extended_errcode(db) & 0xff;
    problem = code == SQLITE_NOTADB ? failure("it is not a SQLite database") : failure(db);
    return false;
  }
  fresh = *application_id == 0 && *tables == 0 && *version == 0;
  if (fresh) return true;
  if (*application_id != sqlite_store_application_id) {
    problem = failure("it is a SQLite database of another schema, not one of orv-plate-batch's results");
    return false;
  }
  if (*version > sqlite_store_schema_version) {
    problem = failure("its schema is version " + std::to_string(*version) + ", newer than this orv-plate-batch (" +
                      std::to_string(sqlite_store_schema_version) + "); use a newer release or another file");
    return false;
  }
  if (*version < sqlite_store_schema_version) {
    problem = failure("its schema version " + std::to_string(*version) + " is unknown");
    return false;
  }
  // Version 1 as written: the columns a run reads and writes are there.
  statement columns;
  std::size_t found = 0;
  if (columns.prepare(db, "SELECT name FROM pragma_table_info('photos')")) {
    while (sqlite3_step(columns.get()) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
      for (const char* wanted : photo_columns) {
        if (name != nullptr && std::strcmp(name, wanted) == 0) ++found;
      }
    }
  }
  if (found != std::size(photo_columns)) {
    problem = failure("its table photos does not have the columns of schema version 1");
    return false;
  }
  return true;
}

bool sqlite_store::open(std::string& problem) {
  if (!writer_.usable()) {
    problem = failure("out of descriptors");
    return false;
  }
  if (!lock_run(problem)) return false;
  constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_.c_str(), writer_db_.place(), flags, nullptr) != SQLITE_OK) {
    problem = failure(writer_db_.get() == nullptr ? "out of memory" : sqlite3_errmsg(writer_db_.get()));
    return false;
  }
  sqlite3* db = writer_db_.get();
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_db_readonly(db, "main") == 1) {
    problem = failure("it cannot be written (read-only)");
    return false;
  }
  bool fresh = false;
  if (!check_schema(fresh, problem)) return false;
  // WAL: readers (a user's sqlite3 beside the run) never block the run,
  // and a commit is one append. Set before the schema is written, so that
  // a new file is made in one commit. That commit and the switch are not
  // waited for on the disk: a schema lost with the power is made again.
  if (!exec(db, "PRAGMA synchronous = NORMAL")) {
    problem = failure(db);
    return false;
  }
  {
    statement mode;
    if (!mode.prepare(db, "PRAGMA journal_mode = WAL") || sqlite3_step(mode.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0)), "wal") != 0) {
      problem = failure(std::string("cannot write its log: ") + cause_of(db));
      return false;
    }
  }
  // The schema of a new file, whole or not at all, and the mark of this
  // run, in one transaction. The mark stays after the run: it names the
  // run that has the file, or had it last.
  std::string setup = "BEGIN IMMEDIATE;";
  if (fresh) {
    setup += std::string(schema_sql) + "PRAGMA application_id = " + std::to_string(sqlite_store_application_id) +
             ";PRAGMA user_version = " + std::to_string(sqlite_store_schema_version) + ";";
  }
  char* mark = sqlite3_mprintf("INSERT OR REPLACE INTO current_run (id, host, pid, started) VALUES (1, %Q, %lld, %Q);",
                               host_.c_str(), static_cast<long long>(::getpid()), at_text(now_unix_ms()).c_str());
  if (mark == nullptr) {
    problem = failure("out of memory");
    return false;
  }
  setup += mark;
  sqlite3_free(mark);
  setup += "COMMIT;";
  if (!exec(db, setup.c_str())) {
    problem = failure(db);
    exec(db, "ROLLBACK");
    return false;
  }
  // Each commit of rows reaches the disk before a photo is moved on the
  // strength of it.
  if (!exec(db, "PRAGMA synchronous = FULL")) {
    problem = failure(db);
    return false;
  }
  if (reads_ && !add_reads_schema(problem)) return false;
  // A SQLite without JSON functions has no limit of theirs to keep within.
  if (!json_check_.prepare(db, "SELECT json_valid(?1)")) json_check_.reset();
  if (!upsert_.prepare(db, upsert_sql)) {
    problem = failure(db);
    return false;
  }
  if (sqlite3_open_v2(file_.c_str(), reader_db_.place(), flags, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(reader_db_.get(), 5000) != SQLITE_OK || !lookup_.prepare(reader_db_.get(), lookup_sql)) {
    problem = failure(reader_db_.get() == nullptr ? "out of memory" : sqlite3_errmsg(reader_db_.get()));
    return false;
  }
  std::string cause;
  if (!writer_.start(cause)) {
    problem = failure(cause);
    return false;
  }
  return true;
}

store_step sqlite_store::decide(const std::vector<store_candidate>& candidates, std::vector<store_decision>& decisions) {
  decisions.clear();
  if (!problem().empty()) return store_step::failed;
  sqlite3* db = reader_db_.get();
  sqlite3_stmt* lookup = lookup_.get();
  // One read transaction for the batch: one snapshot, one lock.
  if (!exec(db, "BEGIN")) {
    writer_.fail(failure(db));
    return store_step::failed;
  }
  decisions.resize(candidates.size());
  bool failed = false;
  for (std::size_t i = 0; i < candidates.size() && !failed; ++i) {
    const store_candidate& candidate = candidates[i];
    sqlite3_bind_blob(lookup, 1, candidate.path.data(), static_cast<int>(candidate.path.size()), SQLITE_STATIC);
    const int step = sqlite3_step(lookup);
    if (step == SQLITE_ROW) {
      const auto* status = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0));
      bool same = true;
      if (candidate.file && sqlite3_column_type(lookup, 1) != SQLITE_NULL) {
        const auto ns = mtime_ns(*candidate.file);
        same = static_cast<std::uint64_t>(sqlite3_column_int64(lookup, 1)) == candidate.file->size && ns &&
               sqlite3_column_type(lookup, 2) != SQLITE_NULL && sqlite3_column_int64(lookup, 2) == *ns;
      }
      if (status != nullptr && std::strcmp(status, "ok") == 0 && same) decisions[i].verdict = store_verdict::done;
    } else if (step != SQLITE_DONE) {
      failed = true;
    }
    sqlite3_reset(lookup);
  }
  sqlite3_clear_bindings(lookup);
  if (failed) {
    const std::string cause = failure(db);
    exec(db, "ROLLBACK");
    decisions.clear();
    writer_.fail(cause);
    return store_step::failed;
  }
  exec(db, "COMMIT");
  return store_step::done;
}

// JSON that SQLite's own JSON functions refuse (nested deeper than they
// go: 2000 levels in Debian 12's) would make every query of `answer` that
// reaches its row fail, as json_extract over the whole table does: such an
// answer is kept whole in answer_text instead. SQLite is asked, as its
// limit differs between releases.
bool sqlite_store::json_functions_take(const std::string& json) {
  sqlite3_stmt* check = json_check_.get();
  if (check == nullptr) return true;
  sqlite3_bind_text(check, 1, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
  const bool takes = sqlite3_step(check) == SQLITE_ROW && sqlite3_column_int(check, 0) == 1;
  sqlite3_reset(check);
  sqlite3_clear_bindings(check);
  return takes;
}

row_step sqlite_store::write(const std::vector<queued_row>& rows, std::string& problem) {
  std::string cause;
  if (write_rows(rows, cause)) return row_step::done;
  problem = "cannot write to --db file '" + file_ + "': " + cause;
  return row_step::failed;
}

bool sqlite_store::write_rows(const std::vector<queued_row>& rows, std::string& cause) {
  sqlite3* db = writer_db_.get();
  if (!exec(db, "BEGIN IMMEDIATE")) {
    cause = cause_of(db);
    return false;
  }
  sqlite3_stmt* upsert = upsert_.get();
  for (const queued_row& row : rows) {
    const row_fields r = row_fields_of(row.result);
    sqlite3_bind_blob(upsert, 1, r.path_bytes.data(), static_cast<int>(r.path_bytes.size()), SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, r.path.data(), static_cast<int>(r.path.size()), SQLITE_STATIC);
    if (r.size) sqlite3_bind_int64(upsert, 3, *r.size);
    if (r.mtime) sqlite3_bind_text(upsert, 4, r.mtime->data(), static_cast<int>(r.mtime->size()), SQLITE_STATIC);
    if (r.mtime_ns) sqlite3_bind_int64(upsert, 5, *r.mtime_ns);
    sqlite3_bind_text(upsert, 6, r.status, -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 7, r.http_status);
    sqlite3_bind_int64(upsert, 8, r.curl_code);
    sqlite3_bind_int64(upsert, 9, r.attempts);
    sqlite3_bind_int64(upsert, 10, r.ms);
    if (r.error) sqlite3_bind_text(upsert, 11, r.error->data(), static_cast<int>(r.error->size()), SQLITE_STATIC);
    const auto answer_size = static_cast<int>(r.answer.size());
    switch (r.answer_kind) {
      case row_fields::answer_form::none: break;
      case row_fields::answer_form::json:
        sqlite3_bind_text(upsert, json_functions_take(r.answer) ? 12 : 13, r.answer.data(), answer_size, SQLITE_STATIC);
        break;
      case row_fields::answer_form::text: sqlite3_bind_text(upsert, 13, r.answer.data(), answer_size, SQLITE_STATIC); break;
      case row_fields::answer_form::bytes: sqlite3_bind_blob(upsert, 14, r.answer.data(), answer_size, SQLITE_STATIC); break;
    }
    const std::string at = at_text(r.at_unix_ms);
    sqlite3_bind_text(upsert, 15, at.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 16, host_.c_str(), -1, SQLITE_STATIC);
    const int step = sqlite3_step(upsert);
    sqlite3_reset(upsert);
    sqlite3_clear_bindings(upsert);
    if (step != SQLITE_DONE || (reads_ && !write_reads(row.result, r.path_bytes))) {
      cause = cause_of(db);
      exec(db, "ROLLBACK");
      return false;
    }
  }
  if (!exec(db, "COMMIT")) {
    cause = cause_of(db);
    exec(db, "ROLLBACK");
    return false;
  }
  return true;
}

bool sqlite_store::add_reads_schema(std::string& problem) {
  sqlite3* db = writer_db_.get();
  bool has_camera = false;
  {
    statement columns;
    if (!columns.prepare(db, "SELECT 1 FROM pragma_table_info('photos') WHERE name = 'camera'")) {
      problem = failure(db);
      return false;
    }
    has_camera = sqlite3_step(columns.get()) == SQLITE_ROW;
  }
  std::string sql = std::string("BEGIN IMMEDIATE;") + reads_schema_sql;
  if (!has_camera) sql += "ALTER TABLE photos ADD COLUMN camera TEXT;";
  sql += "COMMIT;";
  if (!exec(db, sql.c_str())) {
    problem = failure(db);
    exec(db, "ROLLBACK");
    return false;
  }
  if (!camera_.prepare(db, camera_sql) || !forget_reads_.prepare(db, forget_reads_sql) ||
      !insert_read_.prepare(db, insert_read_sql)) {
    problem = failure(db);
    return false;
  }
  return true;
}

// The photo's camera and reads, replacing those of an earlier result.
bool sqlite_store::write_reads(const photo_result& result, const std::string& path_bytes) {
  const auto run = [](sqlite3_stmt* step) {
    const bool done = sqlite3_step(step) == SQLITE_DONE;
    sqlite3_reset(step);
    sqlite3_clear_bindings(step);
    return done;
  };
  const auto bind_text = [](sqlite3_stmt* step, int at, const std::string& text) {
    sqlite3_bind_text(step, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  };
  const auto key_size = static_cast<int>(path_bytes.size());
  if (result.camera) {
    sqlite3_bind_blob(camera_.get(), 1, path_bytes.data(), key_size, SQLITE_STATIC);
    bind_text(camera_.get(), 2, replace_invalid_utf8(*result.camera));
    if (!run(camera_.get())) return false;
  }
  if (!result.reads) return true;
  sqlite3_bind_blob(forget_reads_.get(), 1, path_bytes.data(), key_size, SQLITE_STATIC);
  if (!run(forget_reads_.get())) return false;
  sqlite3_stmt* insert = insert_read_.get();
  for (const read_row& read : read_rows_of(result)) {
    sqlite3_bind_blob(insert, 1, path_bytes.data(), key_size, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 2, read.read_index);
    bind_text(insert, 3, read.camera);
    bind_text(insert, 4, read.at);
    bind_text(insert, 5, read.plate);
    bind_text(insert, 6, read.normalized);
    bind_text(insert, 7, read.fields);
    if (read.watch_label) bind_text(insert, 8, *read.watch_label);
    if (read.watch_entry) bind_text(insert, 9, *read.watch_entry);
    if (read.watch_distance) sqlite3_bind_double(insert, 10, *read.watch_distance);
    if (!run(insert)) return false;
  }
  return true;
}

bool sqlite_store::finish() {
  const bool kept = writer_.finish(failure("results were not written"));
  lookup_.reset();
  json_check_.reset();
  upsert_.reset();
  camera_.reset();
  forget_reads_.reset();
  insert_read_.reset();
  return kept;
}

}  // namespace

std::unique_ptr<result_store> open_sqlite_store(const std::string& file, const store_settings& settings,
                                                std::string& problem) {
  auto store = std::make_unique<sqlite_store>(file, settings);
  if (!store->open(problem)) return nullptr;
  return store;
}

}  // namespace orv::batch
