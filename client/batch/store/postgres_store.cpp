// The results of a fleet of runs in one PostgreSQL database, and their
// claims: the photos table of the SQLite store with three columns more,
// the claim of the worker sending a photo now and its lease.
//
// A worker claims a photo by writing itself into the photo's row; the
// statement's conflict clause takes the row only where nobody holds a live
// lease and the row is not ok for the same file. PostgreSQL decides such a
// clause on the row as it is after any other worker's claim on it is
// committed, so two workers never both hold one photo. Results clear the
// claim they end, in the statement that writes them.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "results/rfc3339_time.h"
#include "store/claim_ledger.h"
#include "store/postgres_link.h"
#include "store/result_store.h"
#include "results/json_text.h"
#include "results/utf8.h"
#include "store/read_rows.h"
#include "store/row_fields.h"
#include "store/row_writer.h"

namespace orv::batch {

namespace {

// Version 1, as the SQLite store's: the same photos table and columns,
// plus the claim. PostgreSQL has no user_version; the version is the one
// row of photos_schema.
constexpr int schema_version = 1;

// Held while the tables are made or checked, so that workers started
// together do not race to make them.
constexpr long long schema_lock_key = 0x6f72762d62617463LL;

constexpr const char* schema_sql =
    "CREATE TABLE IF NOT EXISTS photos_schema (version integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS photos ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " path_bytes bytea NOT NULL UNIQUE,"
    " path text NOT NULL,"
    " size bigint,"
    " mtime text,"
    " mtime_ns bigint,"
    " status text,"  // NULL while the first claim on a photo has no result yet
    " http_status integer,"
    " curl_code integer,"
    " attempts integer,"
    " ms bigint,"
    " error text,"
    " answer jsonb,"
    " answer_text text,"
    " answer_bytes bytea,"
    " at timestamptz,"
    " host text,"
    " worker text,"        // the claim: the run sending the photo now
    " worker_host text,"   // and its machine
    " lease_until timestamptz,"
    " content_sha256 bytea,"   // with --same-content-once: the photo's identity
    " same_content_as bytea);" // a copy not sent: the path_bytes of the one sent
    "CREATE INDEX IF NOT EXISTS photos_status_at ON photos (status, at);"
    "CREATE INDEX IF NOT EXISTS photos_worker ON photos (worker) WHERE worker IS NOT NULL;"
    "CREATE TABLE IF NOT EXISTS fleet_quotas (name text PRIMARY KEY, tat timestamptz NOT NULL,"
    " first timestamptz NOT NULL);"
    // With --same-content-once a photo is claimed by its bytes: one row
    // per content, the copy sent, its claim, and whether it ended ok.
    "CREATE TABLE IF NOT EXISTS photo_contents (content_sha256 bytea PRIMARY KEY, path_bytes bytea NOT NULL,"
    " ok boolean NOT NULL DEFAULT false, worker text, worker_host text, lease_until timestamptz);";

// By content: a photo whose own path is recorded ok and unchanged is done;
// of the others, the first copy of each content in the batch claims the
// content's row, unless that content ended ok already (the photo repeats
// that result) or another worker's live lease holds it.
// The live workers of the fleet, each renewing its row with its claims:
// how many shares the photos are split into, and which is whose. Added to
// schema version 1 after its first release, so made whenever missing.
constexpr const char* workers_sql =
    "CREATE TABLE IF NOT EXISTS fleet_workers (worker text PRIMARY KEY, host text NOT NULL,"
    " lease_until timestamptz NOT NULL)";
// Renews this worker's row (or makes it again) and counts the others that
// live, and those of them named before it: the share count and its share.
constexpr const char* count_workers_sql =
    "WITH me AS (INSERT INTO fleet_workers AS w (worker, host, lease_until)"
    " VALUES ($1, $2, now() + make_interval(secs => $3::double precision))"
    " ON CONFLICT (worker) DO UPDATE SET lease_until = excluded.lease_until RETURNING w.worker)"
    " SELECT count(*), count(*) FILTER (WHERE w.worker < $1) FROM fleet_workers w"
    " WHERE w.lease_until > now() AND w.worker <> $1 AND EXISTS (SELECT 1 FROM me)";
constexpr const char* leave_workers_sql = "DELETE FROM fleet_workers WHERE worker = $1 OR lease_until < now() - interval '1 day'";

constexpr const char* claim_content_sql =
    "WITH wanted AS ("
    " SELECT decode(p, 'hex') AS path_bytes, t AS path, s AS size, m AS mtime_ns, decode(h, 'hex') AS content, n"
    " FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[], $8::text[]) WITH ORDINALITY"
    " AS w(p, t, s, m, h, n)),"
    " path_done AS (SELECT n FROM wanted JOIN photos p USING (path_bytes) WHERE p.status = 'ok' AND"
    " (p.size IS NULL OR wanted.size IS NULL OR (p.size = wanted.size AND p.mtime_ns IS NOT DISTINCT FROM"
    " wanted.mtime_ns))),"
    " first_copies AS (SELECT DISTINCT ON (content) content, path_bytes, n FROM wanted"
    " WHERE n NOT IN (SELECT n FROM path_done) ORDER BY content, n),"
    " earlier AS (SELECT c.content_sha256 AS content, c.ok, c.worker, c.worker_host, c.lease_until,"
    " c.path_bytes AS first_path"
    " FROM photo_contents c JOIN first_copies f ON c.content_sha256 = f.content),"
    " open AS (SELECT f.* FROM first_copies f LEFT JOIN earlier e USING (content) WHERE e.content IS NULL OR"
    " (NOT e.ok AND (e.worker IS NULL OR e.lease_until < now() OR (e.worker = $5 AND e.first_path = f.path_bytes)))),"
    " taken AS ("
    " INSERT INTO photo_contents AS c (content_sha256, path_bytes, worker, worker_host, lease_until)"
    " SELECT content, path_bytes, $5, $6, now() + make_interval(secs => $7::double precision)"
    " FROM open ORDER BY content"
    " ON CONFLICT (content_sha256) DO UPDATE SET path_bytes = excluded.path_bytes, worker = excluded.worker,"
    " worker_host = excluded.worker_host, lease_until = excluded.lease_until"
    // This worker's own claim is taken again only for the same copy: another
    // copy waits for the first to end.
    " WHERE NOT c.ok AND (c.worker IS NULL OR c.lease_until < now() OR"
    " (c.worker = excluded.worker AND c.path_bytes = excluded.path_bytes))"
    " RETURNING c.content_sha256 AS content)"
    " SELECT w.n IN (SELECT n FROM path_done), taken.content IS NOT NULL AND f.n = w.n,"
    " taken.content IS NOT NULL, coalesce(e.ok, false), e.worker_host,"
    " encode(r.path_bytes, 'hex'), r.status, r.http_status, r.curl_code, r.attempts, r.ms, r.error,"
    " r.answer_text, encode(r.answer_bytes, 'hex'), r.answer IS NOT NULL"
    " FROM wanted w LEFT JOIN first_copies f USING (content) LEFT JOIN taken USING (content)"
    " LEFT JOIN earlier e USING (content) LEFT JOIN photos r ON r.path_bytes = e.first_path AND e.ok"
    " ORDER BY w.n";

// After the rows of photos sent by content: the content ends its claim,
// and is done once a copy of it ended ok.
constexpr const char* content_ended_sql =
    "UPDATE photo_contents AS c SET ok = c.ok OR v.ok, worker = NULL, worker_host = NULL, lease_until = NULL"
    " FROM unnest($1::text[], $2::boolean[]) AS v(h, ok)"
    " WHERE c.content_sha256 = decode(v.h, 'hex') AND c.worker = $3";

// A transaction the server ended for a deadlock is done again, this many
// times at most.
constexpr int transaction_attempts = 5;

constexpr const char* claim_sql =
    "WITH wanted AS ("
    " SELECT decode(p, 'hex') AS path_bytes, t AS path, s AS size, m AS mtime_ns, n"
    " FROM unnest($1::text[], $2::text[], $3::bigint[], $4::bigint[]) WITH ORDINALITY AS w(p, t, s, m, n)),"
    // The rows as they were when the statement began: they say why a photo
    // was not taken. One another worker made meanwhile is not among them
    // and counts as that worker's.
    " earlier AS (SELECT path_bytes, p.status, p.size, p.mtime_ns, p.worker, p.worker_host, p.lease_until"
    " FROM photos p JOIN wanted USING (path_bytes)),"
    // Only what may be free is tried: the conflict clause locks each row
    // it looks at, and the workers walking one tree would otherwise queue
    // on every row one of them holds. What this view of the rows calls
    // held or done is answered so without a lock, and asked about again
    // later if it was not.
    " open AS (SELECT wanted.* FROM wanted LEFT JOIN earlier e USING (path_bytes) WHERE e.path_bytes IS NULL OR"
    " ((e.worker IS NULL OR e.worker = $5 OR e.lease_until < now()) AND NOT (e.status IS NOT DISTINCT FROM 'ok'"
    " AND (e.size IS NULL OR wanted.size IS NULL OR (e.size = wanted.size AND e.mtime_ns IS NOT DISTINCT FROM"
    " wanted.mtime_ns))))),"
    " taken AS ("
    // A new row holds the facts of the file claimed until its result
    // replaces them; they are what the conflict clause compares.
    " INSERT INTO photos AS r (path_bytes, path, size, mtime_ns, worker, worker_host, lease_until)"
    " SELECT path_bytes, path, size, mtime_ns, $5, $6, now() + make_interval(secs => $7::double precision)"
    " FROM open ORDER BY path_bytes"
    " ON CONFLICT (path_bytes) DO UPDATE SET worker = excluded.worker, worker_host = excluded.worker_host,"
    " lease_until = excluded.lease_until"
    " WHERE (r.worker IS NULL OR r.worker = excluded.worker OR r.lease_until < now())"
    " AND NOT (r.status IS NOT DISTINCT FROM 'ok' AND (r.size IS NULL OR excluded.size IS NULL OR"
    " (r.size = excluded.size AND r.mtime_ns IS NOT DISTINCT FROM excluded.mtime_ns)))"
    " RETURNING r.path_bytes)"
    // A row for each photo taken or held elsewhere, none for one done:
    // in a fleet most photos asked about are done by their share's worker.
    " SELECT wanted.n, taken.path_bytes IS NOT NULL, earlier.worker_host"
    " FROM wanted LEFT JOIN taken USING (path_bytes) LEFT JOIN earlier USING (path_bytes)"
    " WHERE taken.path_bytes IS NOT NULL OR NOT (earlier.status IS NOT DISTINCT FROM 'ok' AND"
    " (earlier.size IS NULL OR wanted.size IS NULL OR (earlier.size = wanted.size AND"
    " earlier.mtime_ns IS NOT DISTINCT FROM wanted.mtime_ns)))"
    " ORDER BY wanted.n";

constexpr const char* record_sql =
    "INSERT INTO photos AS r (path_bytes, path, size, mtime, mtime_ns, status, http_status, curl_code, attempts,"
    " ms, error, answer, answer_text, answer_bytes, at, host, content_sha256, same_content_as)"
    " SELECT decode(p, 'hex'), t, s, m, mn, st, h, c, a, ms, e, aj::jsonb, atx, decode(ab, 'hex'),"
    " to_timestamp(w / 1000.0), $16, decode(ch, 'hex'), decode(sc, 'hex')"
    " FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[], $5::bigint[], $6::text[], $7::integer[],"
    " $8::integer[], $9::integer[], $10::bigint[], $11::text[], $12::text[], $13::text[], $14::text[],"
    " $15::bigint[], $18::text[], $19::text[]) AS v(p, t, s, m, mn, st, h, c, a, ms, e, aj, atx, ab, w, ch, sc)"
    // In the order claims lock rows, so that the two do not deadlock.
    " ORDER BY p"
    " ON CONFLICT (path_bytes) DO UPDATE SET path = excluded.path, size = excluded.size, mtime = excluded.mtime,"
    " mtime_ns = excluded.mtime_ns, status = excluded.status, http_status = excluded.http_status,"
    " curl_code = excluded.curl_code, attempts = excluded.attempts, ms = excluded.ms, error = excluded.error,"
    " answer = excluded.answer, answer_text = excluded.answer_text, answer_bytes = excluded.answer_bytes,"
    " at = excluded.at, host = excluded.host, content_sha256 = excluded.content_sha256,"
    " same_content_as = excluded.same_content_as,"
    // Only this worker's own claim ends: one another worker took over
    // after this worker's lease ran out is that worker's to end.
    " worker_host = CASE WHEN r.worker = $17 THEN NULL ELSE r.worker_host END,"
    " lease_until = CASE WHEN r.worker = $17 THEN NULL ELSE r.lease_until END,"
    " worker = CASE WHEN r.worker = $17 THEN NULL ELSE r.worker END";

// With --camera or --plate, as in the SQLite store: the photo's camera,
// and a table of the plates each answer shows, added when a run first
// reads plates and replaced with each photo's new result.
constexpr const char* reads_schema_sql =
    "ALTER TABLE photos ADD COLUMN IF NOT EXISTS camera text;"
    "CREATE TABLE IF NOT EXISTS reads ("
    " path_bytes bytea NOT NULL,"
    " read_index integer NOT NULL,"
    " camera text NOT NULL,"
    " at timestamptz NOT NULL,"
    " plate text NOT NULL,"
    " normalized text NOT NULL,"
    " fields jsonb NOT NULL,"
    " watch_label text,"
    " watch_entry text,"
    " watch_distance double precision,"
    " PRIMARY KEY (path_bytes, read_index));"
    "CREATE INDEX IF NOT EXISTS reads_normalized ON reads (normalized);";
constexpr const char* camera_sql =
    "UPDATE photos SET camera = u.c FROM unnest($1::text[], $2::text[]) AS u(p, c) WHERE path_bytes = decode(u.p, 'hex')";
constexpr const char* forget_reads_sql = "DELETE FROM reads WHERE path_bytes IN (SELECT decode(p, 'hex') FROM unnest($1::text[]) AS u(p))";
constexpr const char* insert_reads_sql =
    "INSERT INTO reads (path_bytes, read_index, camera, at, plate, normalized, fields, watch_label, watch_entry,"
    " watch_distance) SELECT decode(p, 'hex'), i, c, a::timestamptz, pl, n, f::jsonb, wl, we, wd"
    " FROM unnest($1::text[], $2::integer[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[],"
    " $8::text[], $9::text[], $10::double precision[]) AS v(p, i, c, a, pl, n, f, wl, we, wd)";

// A renewal says which claims are still this worker's: one another worker
// took over while this one could not renew (frozen, cut off) is not.
constexpr const char* renew_sql =
    "UPDATE photos SET lease_until = now() + make_interval(secs => $2::double precision) WHERE worker = $1"
    " RETURNING encode(path_bytes, 'hex')";
constexpr const char* renew_contents_sql =
    "UPDATE photo_contents SET lease_until = now() + make_interval(secs => $2::double precision) WHERE worker = $1"
    " RETURNING encode(content_sha256, 'hex')";
constexpr const char* release_all_contents_sql =
    "UPDATE photo_contents SET worker = NULL, worker_host = NULL, lease_until = NULL WHERE worker = $1";
constexpr const char* release_contents_sql =
    "UPDATE photo_contents SET worker = NULL, worker_host = NULL, lease_until = NULL"
    " WHERE worker = $1 AND content_sha256 IN (SELECT decode(h, 'hex') FROM unnest($2::text[]) AS u(h))";
constexpr const char* release_all_sql =
    "UPDATE photos SET worker = NULL, worker_host = NULL, lease_until = NULL WHERE worker = $1";
constexpr const char* release_sql =
    "UPDATE photos SET worker = NULL, worker_host = NULL, lease_until = NULL"
    " WHERE worker = $1 AND path_bytes IN (SELECT decode(p, 'hex') FROM unnest($2::text[]) AS u(p))";

// Rows are written as soon as the writer is free, all that wait (up to a
// bound) in one statement: a busy worker's rows gather while the last
// write is under way, and a row is committed within about one round trip
// of its line. That round trip is the window in which a worker killed
// after the service answered loses a result, and its photo is sent again
// by another worker, so it is kept as short as the database allows.
constexpr row_pace postgres_pace{std::chrono::milliseconds(0), 1000};
// Once the run is stopped, the database has this long to take the rows
// left and the claims given back; one that does not answer is not waited
// for up to --db-wait (a service manager would kill the run first).
constexpr auto stopping_grace = std::chrono::seconds(5);

// How long one statement may take before the database counts as lost: a
// third of the lease, so that a renewal that passed it is tried again on a
// new connection while the claims still hold, within bounds that keep a
// busy server's answer from counting as none.
std::chrono::milliseconds call_deadline_for(std::chrono::seconds lease) {
  return std::clamp<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(lease) / 3,
                                               std::chrono::seconds(1), std::chrono::seconds(10));
}

using steady = std::chrono::steady_clock;

std::optional<std::string> text_of(std::int64_t value) { return std::to_string(value); }

std::string unhex(const std::string& hex) {
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return bytes;
}

photo_status status_named(const std::string& name) {
  for (std::size_t i = 0; i < photo_status_count; ++i) {
    if (name == status_name(static_cast<photo_status>(i))) return static_cast<photo_status>(i);
  }
  return photo_status::transfer_error;
}

// Whether PostgreSQL's jsonb takes this (valid, minified) JSON text: it
// refuses the escape \u0000 and a surrogate escape without its pair, both
// of which JSON itself allows.
bool jsonb_takes(const std::string& json) {
  const auto code_at = [&](std::size_t at) -> long {
    if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
    return std::strtol(json.substr(at + 2, 4).c_str(), nullptr, 16);
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') continue;
    if (i + 1 < json.size() && json[i + 1] != 'u') {
      ++i;  // an escaped character, a backslash perhaps
      continue;
    }
    const long code = code_at(i);
    if (code == 0 || (code >= 0xdc00 && code <= 0xdfff)) return false;
    if (code >= 0xd800 && code <= 0xdbff) {
      const long low = code_at(i + 6);
      if (low < 0xdc00 || low > 0xdfff) return false;
      i += 6;
    }
    i += 5;
  }
  return true;
}

// The share of the fleet a photo falls to: FNV-1a of its path's bytes,
// the same in every worker.
std::uint64_t share_of(const std::string& path, std::uint64_t shares) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash % shares;
}

// Unique to one run: two runs on one machine, even one after the other
// with the same process number, never share a claim.
std::string new_worker_name(const std::string& host) {
  std::random_device seed;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", seed(), seed());
  return host + ":" + std::to_string(::getpid()) + ":" + suffix;
}

class postgres_store final : public result_store, private row_sink {
 public:
  postgres_store(const std::string& uri, const store_settings& settings)
      : claim_link_(uri, call_deadline_for(settings.lease)), write_link_(uri, call_deadline_for(settings.lease)),
        printable_(redact_password(uri, "")), settings_(settings), worker_(new_worker_name(settings.host_name)),
        ledger_(settings.lease), writer_(*this, postgres_pace) {}
  postgres_store(const postgres_store&) = delete;
  postgres_store& operator=(const postgres_store&) = delete;
  ~postgres_store() override { finish(); }

  bool open(std::string& problem);

  store_step decide(const std::vector<store_candidate>& candidates, std::vector<store_decision>& decisions) override;
  std::uint64_t record(const photo_result& result) override;
  std::uint64_t committed() const override { return writer_.committed(); }
  int wake_fd() const override { return writer_.wake_fd(); }
  store_step release(const std::vector<std::string>& paths) override;
  bool finish() override { return writer_.finish(failure("results were not written")); }
  std::string problem() const override { return writer_.problem(); }
  bool holds_claims() const override { return true; }
  bool in_own_share(const std::string& path) const override {
    const std::uint64_t shares = share_count_.load();
    return shares <= 1 || share_of(path, shares) == share_index_.load();
  }
  // Without a live connection nothing starts: a claim that cannot be
  // renewed may lapse while its photo is under way.
  claim_standing standing(const std::string& path) const override {
    if (!connected_.load()) return claim_standing::unsure;
    return ledger_.standing(claim_key(path), steady::now());
  }
  void end_waits_on(int fd) override {
    const std::lock_guard<std::mutex> lock(claim_mutex_);
    claim_link_.end_calls_when_readable(fd);
  }
  void hurry() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (hurried_) return;
      hurried_ = true;
      hurried_until_ = steady::now() + stopping_grace;
    }
    claim_link_.hurry(stopping_grace);
    write_link_.hurry(stopping_grace);
    writer_.nudge();
  }
  bool database_away() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return away_;
  }

 private:
  std::string failure(const std::string& cause) const {
    return "cannot use --db " + claim_link_.redacted(printable_) + ": " + cause;
  }
  bool prepare_schema(std::string& problem);
  row_step tend(steady::time_point& next, std::string& problem) override;
  row_step write(const std::vector<queued_row>& rows, std::string& problem) override;
  bool stopped(std::string& problem) override;
  // How a row's answer is written: as jsonb and text, or as text only.
  enum class row_form : unsigned char { whole, answer_as_text };
  bool write_rows(const std::vector<queued_row>& rows, std::string& cause);
  bool write_reads(const std::vector<const queued_row*>& round, std::string& cause);
  bool write_rows_as(const std::vector<queued_row>& rows, row_form form, std::string& cause, bool& refused_value);
  bool write_rows_once(const std::vector<queued_row>& rows, row_form form, std::string& cause, bool& retryable,
                       bool& refused_value);
  // After a statement failed: whether the connection went, which the
  // writer then makes again; a failure with the connection still there
  // is for good.
  store_step after_failure(const postgres_link& link, const std::string& cause);
  void lost_connection();
  void fail(const std::string& text);
  // The ledger's key of a photo's claim: its path's bytes, or by content
  // the content it claimed.
  std::string claim_key(const std::string& path) const;
  // Renews every claim held and learns which are still held.
  bool renew(std::string& cause);
  // Renews this worker's row among the live workers and learns its share.
  bool count_workers(postgres_link& link, std::string& cause);

  // Two connections, so that claims never wait for results being written
  // nor the other way round: the tool's thread claims on one (under
  // claim_mutex_, which the writer takes to connect it again), the writer
  // writes and renews on the other.
  postgres_link claim_link_;
  postgres_link write_link_;
  std::mutex claim_mutex_;
  const std::string printable_;
  const store_settings settings_;
  const std::string worker_;
  std::atomic<bool> connected_{false};

  mutable std::mutex mutex_;
  steady::time_point lost_since_;
  // By content: the content of each photo decided send or same_content,
  // until its row is recorded.
  std::map<std::string, std::string> content_of_;
  // Set once the run is stopped (hurry()): the store ends by hurried_until_.
  bool hurried_ = false;
  steady::time_point hurried_until_;
  // The store failed because the database stayed away past --db-wait.
  bool away_ = false;
  claim_ledger ledger_;
  // The live workers, this one among them, and its place among them.
  std::atomic<std::uint64_t> share_count_{1};
  std::atomic<std::uint64_t> share_index_{0};
  steady::time_point workers_counted_;  // under claim_mutex_
  // The writer thread's own.
  steady::time_point next_renewal_;
  int failed_reconnects_ = 0;
  row_writer writer_;
};

bool postgres_store::prepare_schema(std::string& problem) {
  if (!claim_link_.run("BEGIN", {}, problem)) return false;
  const auto rolled_back = [&](std::string cause) {
    std::string ignored;
    claim_link_.run("ROLLBACK", {}, ignored);
    problem = std::move(cause);
    return false;
  };
  if (!claim_link_.run("SELECT pg_advisory_xact_lock($1::bigint)", {std::to_string(schema_lock_key)}, problem)) {
    return rolled_back(problem);
  }
  postgres_rows tables = claim_link_.run(
      "SELECT (SELECT count(*) FROM pg_tables WHERE tablename = 'photos' AND schemaname = current_schema()),"
      " (SELECT count(*) FROM pg_tables WHERE tablename = 'photos_schema' AND schemaname = current_schema())",
      {}, problem);
  if (!tables) return rolled_back(problem);
  const bool has_photos = std::strcmp(PQgetvalue(tables.get(), 0, 0), "0") != 0;
  const bool has_version = std::strcmp(PQgetvalue(tables.get(), 0, 1), "0") != 0;
  if (has_photos && !has_version) {
    return rolled_back("it has a table photos of another schema, not one of orv-plate-batch's results");
  }
  if (!has_version) {
    if (!claim_link_.run(schema_sql, {}, problem) ||
        !claim_link_.run("INSERT INTO photos_schema (version) VALUES ($1::integer)", {std::to_string(schema_version)},
                   problem) ||
        !claim_link_.run(workers_sql, {}, problem)) {
      return rolled_back(problem);
    }
    if (settings_.reads && !claim_link_.run(reads_schema_sql, {}, problem)) return rolled_back(problem);
    return static_cast<bool>(claim_link_.run("COMMIT", {}, problem));
  }
  postgres_rows version = claim_link_.run("SELECT max(version) FROM photos_schema", {}, problem);
  if (!version) return rolled_back(problem);
  const int found = PQgetisnull(version.get(), 0, 0) ? 0 : std::atoi(PQgetvalue(version.get(), 0, 0));
  if (found > schema_version) {
    return rolled_back("its schema is version " + std::to_string(found) + ", newer than this orv-plate-batch (" +
                       std::to_string(schema_version) + "); use a newer release or another database");
  }
  if (found < schema_version) return rolled_back("its schema version " + std::to_string(found) + " is unknown");
  if (!claim_link_.run(workers_sql, {}, problem)) return rolled_back(problem);
  if (settings_.reads && !claim_link_.run(reads_schema_sql, {}, problem)) return rolled_back(problem);
  return static_cast<bool>(claim_link_.run("COMMIT", {}, problem));
}

bool postgres_store::open(std::string& problem) {
  if (!writer_.usable()) {
    problem = failure("out of descriptors");
    return false;
  }
  if (!claim_link_.uri_problem().empty()) {
    problem = "invalid --db URI " + claim_link_.redacted(printable_) + ": " + claim_link_.uri_problem();
    return false;
  }
  std::string cause;
  if (!claim_link_.connect(cause) || !prepare_schema(cause) || !count_workers(claim_link_, cause) ||
      !write_link_.connect(cause)) {
    problem = failure(cause);
    return false;
  }
  connected_.store(true);
  next_renewal_ = steady::now() + settings_.lease / 3;
  if (!writer_.start(cause)) {
    problem = failure(cause);
    return false;
  }
  return true;
}

void postgres_store::lost_connection() {
  bool lost_now = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    lost_now = connected_.exchange(false);
    if (lost_now) lost_since_ = steady::now();
  }
  if (lost_now) writer_.nudge();
}

store_step postgres_store::after_failure(const postgres_link& link, const std::string& cause) {
  if (link.last_failure_was_connection()) {
    lost_connection();
    return store_step::later;
  }
  fail(failure(cause));
  return store_step::failed;
}

store_step postgres_store::decide(const std::vector<store_candidate>& candidates,
                                  std::vector<store_decision>& decisions) {
  decisions.clear();
  if (!problem().empty()) return store_step::failed;
  if (!connected_.load()) return store_step::later;
  if (candidates.empty()) return store_step::done;
  const bool by_content = settings_.same_content_once;
  std::vector<std::optional<std::string>> paths, texts, sizes, mtimes, contents;
  // One statement cannot claim a row twice; a path given twice is asked
  // for once and answered for each.
  std::set<std::string> unique;
  std::vector<const store_candidate*> asked;
  for (const store_candidate& candidate : candidates) {
    if (!unique.insert(candidate.path).second) continue;
    asked.push_back(&candidate);
    paths.emplace_back(hex_of(candidate.path));
    texts.emplace_back(path_text(candidate.path));
    const std::optional<std::int64_t> ns = candidate.file ? mtime_ns(*candidate.file) : std::nullopt;
    sizes.emplace_back(candidate.file ? text_of(static_cast<std::int64_t>(candidate.file->size)) : std::nullopt);
    mtimes.emplace_back(ns ? text_of(*ns) : std::nullopt);
    // A photo whose bytes could not be read has its path for identity.
    contents.emplace_back(candidate.content_sha256.empty() ? hex_of("path:" + candidate.path)
                                                           : candidate.content_sha256);
  }
  std::vector<std::optional<std::string>> parameters = {
      array_literal(paths), array_literal(texts), array_literal(sizes), array_literal(mtimes),
      worker_,              settings_.host_name,  std::to_string(settings_.lease.count())};
  if (by_content) parameters.emplace_back(array_literal(contents));
  const std::lock_guard<std::mutex> lock(claim_mutex_);
  std::string cause;
  // Workers come and go: the shares are counted again every second.
  if (steady::now() - workers_counted_ >= std::chrono::seconds(1)) {
    if (!count_workers(claim_link_, cause)) return after_failure(claim_link_, cause);
    workers_counted_ = steady::now();
  }
  const steady::time_point asked_at = steady::now();
  const postgres_rows rows = claim_link_.run(by_content ? claim_content_sql : claim_sql, parameters, cause);
  if (!rows) return after_failure(claim_link_, cause);
  const steady::time_point answered_at = steady::now();
  std::vector<std::string> taken;
  const auto rows_wrong = [&] {
    fail(failure("a claim came back with " + std::to_string(PQntuples(rows.get())) + " rows for " +
                 std::to_string(paths.size()) + " photos"));
    return store_step::failed;
  };
  if (by_content ? static_cast<std::size_t>(PQntuples(rows.get())) != paths.size()
                 : static_cast<std::size_t>(PQntuples(rows.get())) > paths.size()) {
    return rows_wrong();
  }
  std::vector<store_decision> unique_decisions(paths.size());
  // By path a photo without a row is done.
  if (!by_content) {
    for (store_decision& decision : unique_decisions) decision.verdict = store_verdict::done;
  }
  const auto is_true = [&](int row, int column) { return *PQgetvalue(rows.get(), row, column) == 't'; };
  const auto text = [&](int row, int column) {
    return PQgetisnull(rows.get(), row, column) ? std::string() : std::string(PQgetvalue(rows.get(), row, column));
  };
  for (int row = 0; row < PQntuples(rows.get()); ++row) {
    if (!by_content) {
      const long n = std::atol(PQgetvalue(rows.get(), row, 0));
      if (n < 1 || static_cast<std::size_t>(n) > paths.size()) return rows_wrong();
      const auto at = static_cast<std::size_t>(n - 1);
      store_decision& decision = unique_decisions[at];
      if (is_true(row, 1)) {
        decision.verdict = store_verdict::send;
        taken.push_back(*paths[at]);
      } else {
        decision.verdict = store_verdict::claimed;
        decision.holder = text(row, 2);
      }
      continue;
    }
    store_decision& decision = unique_decisions[static_cast<std::size_t>(row)];
    const std::string& path = asked[static_cast<std::size_t>(row)]->path;
    const std::string& content = *contents[static_cast<std::size_t>(row)];
    if (is_true(row, 0)) {
      decision.verdict = store_verdict::done;
    } else if (is_true(row, 1)) {
      decision.verdict = store_verdict::send;
      taken.push_back(content);
      const std::lock_guard<std::mutex> content_lock(mutex_);
      content_of_[path] = content;
    } else if (is_true(row, 2)) {
      // A second copy in this batch of the content this worker claimed:
      // asked about again once the first has ended.
      decision.verdict = store_verdict::claimed;
      decision.holder = settings_.host_name;
    } else if (is_true(row, 3) && !PQgetisnull(rows.get(), row, 5) && !PQgetisnull(rows.get(), row, 6)) {
      decision.verdict = store_verdict::same_content;
      photo_result earlier;
      earlier.path = unhex(text(row, 5));
      earlier.status = status_named(text(row, 6));
      earlier.http_status = std::atol(text(row, 7).c_str());
      earlier.curl_code = std::atoi(text(row, 8).c_str());
      earlier.attempts = std::atoi(text(row, 9).c_str());
      earlier.ms = std::atoll(text(row, 10).c_str());
      earlier.error = text(row, 11);
      if (!PQgetisnull(rows.get(), row, 12)) {
        earlier.has_answer = true;
        earlier.answer = text(row, 12);
      } else if (!PQgetisnull(rows.get(), row, 13)) {
        earlier.has_answer = true;
        earlier.answer = unhex(text(row, 13));
      }
      decision.earlier = std::move(earlier);
      const std::lock_guard<std::mutex> content_lock(mutex_);
      content_of_[path] = content;
    } else if (is_true(row, 3)) {
      decision.verdict = store_verdict::done;  // its first copy's row is gone
    } else {
      decision.verdict = store_verdict::claimed;
      decision.holder = text(row, 4);
    }
  }
  ledger_.claimed(taken, asked_at, answered_at);
  // Back to the candidates' order: a path given twice is sent once.
  decisions.resize(candidates.size());
  std::set<std::string> answered;
  std::size_t next = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (answered.insert(candidates[i].path).second) {
      decisions[i] = unique_decisions[next++];
    } else {
      decisions[i].verdict = store_verdict::done;
    }
  }
  return store_step::done;
}

std::uint64_t postgres_store::record(const photo_result& result) {
  std::string content;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = content_of_.find(result.path); found != content_of_.end()) {
      content = std::move(found->second);
      content_of_.erase(found);
    }
  }
  if (!result.same_content_as) ledger_.ended(settings_.same_content_once ? content : hex_of(result.path));
  return writer_.record(result, std::move(content));
}

// A value the database will not take (JSON that jsonb refuses, an answer
// nested deeper than its parser goes) fails the whole statement. The rows
// are then written one at a time, and the one refused again with its
// answer as text only, which keeps it whole: one photo's answer never
// stops the writer, and the others keep theirs as jsonb. Every other
// value of a row is made one the database takes (paths and errors as
// valid UTF-8 without NUL), so a row refused as text is a fault of this
// tool, and the store fails with the server's words.
bool postgres_store::write_rows(const std::vector<queued_row>& rows, std::string& cause) {
  bool refused_value = false;
  if (write_rows_as(rows, row_form::whole, cause, refused_value)) return true;
  if (!refused_value) return false;
  for (const queued_row& row : rows) {
    const std::vector<queued_row> alone = {row};
    bool written = false;
    for (const row_form form : {row_form::whole, row_form::answer_as_text}) {
      cause.clear();
      if (write_rows_as(alone, form, cause, refused_value)) {
        written = true;
        break;
      }
      if (!refused_value) return false;
    }
    if (!written) return false;
  }
  cause.clear();
  return true;
}

bool postgres_store::write_rows_as(const std::vector<queued_row>& rows, row_form form, std::string& cause,
                                   bool& refused_value) {
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    refused_value = false;
    if (write_rows_once(rows, form, cause, retryable, refused_value)) return true;
    if (refused_value || !retryable || attempt >= transaction_attempts) return false;
  }
}

bool postgres_store::write_rows_once(const std::vector<queued_row>& rows, row_form form, std::string& cause,
                                     bool& retryable, bool& refused_value) {
  // One statement cannot write a row twice: a photo sent again within one
  // batch (rewritten while followed) goes in a later statement.
  std::vector<std::vector<const queued_row*>> rounds;
  std::vector<std::set<std::string>> seen;
  std::vector<std::optional<std::string>> ended_contents, ended_ok;
  for (const queued_row& row : rows) {
    std::size_t round = 0;
    while (round < seen.size() && seen[round].count(row.result.path) != 0) ++round;
    if (round == seen.size()) {
      seen.emplace_back();
      rounds.emplace_back();
    }
    seen[round].insert(row.result.path);
    rounds[round].push_back(&row);
    if (!row.content.empty() && !row.result.same_content_as) {
      ended_contents.emplace_back(row.content);
      ended_ok.emplace_back(row.result.status == photo_status::ok ? "t" : "f");
    }
  }
  const bool transaction = rounds.size() > 1 || !ended_contents.empty() || settings_.reads;
  if (transaction && !write_link_.run("BEGIN", {}, cause)) return false;
  const auto rolled_back = [&] {
    retryable = write_link_.last_failure_retryable();
    refused_value = write_link_.last_failure_was_data();
    if (transaction && write_link_.connected()) {
      std::string ignored;
      write_link_.run("ROLLBACK", {}, ignored);
    }
    return false;
  };
  for (const auto& round : rounds) {
    std::vector<std::optional<std::string>> columns[17];
    for (const queued_row* row : round) {
      const photo_result* r = &row->result;
      const row_fields f = row_fields_of(*r);
      columns[0].emplace_back(hex_of(f.path_bytes));
      columns[1].emplace_back(f.path);
      columns[2].emplace_back(f.size ? text_of(*f.size) : std::nullopt);
      columns[3].emplace_back(f.mtime);
      columns[4].emplace_back(f.mtime_ns ? text_of(*f.mtime_ns) : std::nullopt);
      columns[5].emplace_back(f.status);
      columns[6].emplace_back(text_of(f.http_status));
      columns[7].emplace_back(text_of(f.curl_code));
      columns[8].emplace_back(text_of(f.attempts));
      columns[9].emplace_back(text_of(f.ms));
      columns[10].emplace_back(f.error);
      // A JSON answer is jsonb, for queries, and also its exact minified
      // text, which jsonb does not keep (key order, duplicate keys, the
      // spelling of numbers): a copy sent once by content repeats it as
      // the line showed it. Any other text answer is text; one with NUL
      // or not UTF-8 is bytes. jsonb has no place for \u0000.
      std::optional<std::string> json, text, bytes;
      if (f.answer_kind == row_fields::answer_form::json) {
        text = f.answer;
        if (jsonb_takes(f.answer)) json = f.answer;
      } else if (f.answer_kind == row_fields::answer_form::text && f.answer.find('\0') == std::string::npos) {
        text = f.answer;
      } else if (f.answer_kind != row_fields::answer_form::none) {
        bytes = hex_of(f.answer);
      }
      if (form != row_form::whole) json.reset();
      columns[11].emplace_back(std::move(json));
      columns[12].emplace_back(std::move(text));
      columns[13].emplace_back(std::move(bytes));
      columns[14].emplace_back(text_of(f.at_unix_ms));
      columns[15].emplace_back(row->content.empty() ? std::nullopt : std::optional<std::string>(row->content));
      columns[16].emplace_back(r->same_content_as ? std::optional<std::string>(hex_of(*r->same_content_as))
                                                  : std::nullopt);
    }
    std::vector<std::optional<std::string>> parameters;
    for (std::size_t i = 0; i < 15; ++i) parameters.emplace_back(array_literal(columns[i]));
    parameters.emplace_back(settings_.host_name);
    parameters.emplace_back(worker_);
    parameters.emplace_back(array_literal(columns[15]));
    parameters.emplace_back(array_literal(columns[16]));
    if (!write_link_.run(record_sql, parameters, cause)) return rolled_back();
    if (settings_.reads && !write_reads(round, cause)) return rolled_back();
  }
  if (!ended_contents.empty() &&
      !write_link_.run(content_ended_sql, {array_literal(ended_contents), array_literal(ended_ok), worker_}, cause)) {
    return rolled_back();
  }
  return !transaction || static_cast<bool>(write_link_.run("COMMIT", {}, cause));
}

// The camera and the reads of one round's photos, in its transaction.
bool postgres_store::write_reads(const std::vector<const queued_row*>& round, std::string& cause) {
  std::vector<std::optional<std::string>> keys, cameras, read_keys;
  std::vector<std::optional<std::string>> columns[10];
  for (const queued_row* row : round) {
    const photo_result& r = row->result;
    const std::string key = hex_of(r.path);
    if (r.camera) {
      keys.emplace_back(key);
      cameras.emplace_back(replace_invalid_utf8(*r.camera));
    }
    if (!r.reads) continue;
    read_keys.emplace_back(key);
    for (const read_row& read : read_rows_of(r)) {
      columns[0].emplace_back(key);
      columns[1].emplace_back(std::to_string(read.read_index));
      columns[2].emplace_back(read.camera);
      columns[3].emplace_back(read.at);
      columns[4].emplace_back(read.plate);
      columns[5].emplace_back(read.normalized);
      // jsonb has no place for some escapes JSON allows: such fields are
      // kept as one JSON string holding their text.
      columns[6].emplace_back(jsonb_takes(read.fields) ? read.fields : json_string(read.fields));
      columns[7].emplace_back(read.watch_label);
      columns[8].emplace_back(read.watch_entry);
      columns[9].emplace_back(read.watch_distance ? std::optional<std::string>(std::to_string(*read.watch_distance))
                                                  : std::nullopt);
    }
  }
  if (!keys.empty() && !write_link_.run(camera_sql, {array_literal(keys), array_literal(cameras)}, cause)) return false;
  if (read_keys.empty()) return true;
  if (!write_link_.run(forget_reads_sql, {array_literal(read_keys)}, cause)) return false;
  if (columns[0].empty()) return true;
  std::vector<std::optional<std::string>> parameters;
  for (const auto& column : columns) parameters.emplace_back(array_literal(column));
  return static_cast<bool>(write_link_.run(insert_reads_sql, parameters, cause));
}

row_step postgres_store::tend(steady::time_point& next, std::string& problem) {
  if (!connected_.load()) {
    steady::time_point hurried_until = steady::time_point::max();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (hurried_) {
        if (steady::now() >= hurried_until_) {
          problem = failure("the database could not be reached before the run ended");
          return row_step::failed;
        }
        hurried_until = hurried_until_;
      }
      if (steady::now() - lost_since_ > settings_.db_wait) {
        problem = failure("the database could not be reached for longer than --db-wait");
        away_ = true;
        return row_step::failed;
      }
    }
    std::string cause;
    bool back = write_link_.connect(cause);
    if (back) {
      const std::lock_guard<std::mutex> claim_lock(claim_mutex_);
      back = claim_link_.connect(cause);
    }
    if (!back) {
      next = std::min(steady::now() + reconnect_backoff.wait(++failed_reconnects_, 0.0), hurried_until);
      return row_step::later;
    }
    connected_.store(true);
    failed_reconnects_ = 0;
    next_renewal_ = steady::now();  // the leases may be close to their end
    writer_.tell();
  }
  if (steady::now() >= next_renewal_) {
    std::string cause;
    if (!renew(cause)) {
      if (after_failure(write_link_, cause) == store_step::failed) {
        problem = writer_.problem();
        return row_step::failed;
      }
      next = steady::now();
      return row_step::later;
    }
    next_renewal_ = steady::now() + settings_.lease / 3;
  }
  next = next_renewal_;
  return row_step::done;
}

row_step postgres_store::write(const std::vector<queued_row>& rows, std::string& problem) {
  std::string cause;
  if (write_rows(rows, cause)) return row_step::done;
  if (after_failure(write_link_, cause) == store_step::failed) {
    problem = writer_.problem();
    return row_step::failed;
  }
  return row_step::later;
}

// What this run still holds is free for others at once, not when its
// lease runs out.
bool postgres_store::stopped(std::string& problem) {
  if (!connected_.load()) return true;
  std::string cause;
  bool released = static_cast<bool>(write_link_.run(release_all_sql, {worker_}, cause));
  if (released && settings_.same_content_once) {
    released = static_cast<bool>(write_link_.run(release_all_contents_sql, {worker_}, cause));
  }
  // Its share is the others' at once.
  if (released) released = static_cast<bool>(write_link_.run(leave_workers_sql, {worker_}, cause));
  if (released || !write_link_.connected()) return true;
  problem = failure(cause);
  return false;
}

void postgres_store::fail(const std::string& text) { writer_.fail(text); }

bool postgres_store::count_workers(postgres_link& link, std::string& cause) {
  const postgres_rows rows =
      link.run(count_workers_sql, {worker_, settings_.host_name, std::to_string(settings_.lease.count())}, cause);
  if (!rows || PQntuples(rows.get()) != 1) return false;
  share_count_.store(std::strtoull(PQgetvalue(rows.get(), 0, 0), nullptr, 10) + 1);
  share_index_.store(std::strtoull(PQgetvalue(rows.get(), 0, 1), nullptr, 10));
  return true;
}

std::string postgres_store::claim_key(const std::string& path) const {
  if (!settings_.same_content_once) return hex_of(path);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = content_of_.find(path);
  return found != content_of_.end() ? found->second : std::string();
}

bool postgres_store::renew(std::string& cause) {
  const steady::time_point asked_at = steady::now();
  const postgres_rows rows = write_link_.run(settings_.same_content_once ? renew_contents_sql : renew_sql,
                                             {worker_, std::to_string(settings_.lease.count())}, cause);
  if (!rows) return false;
  // By content the claims are the contents' rows; a photos row holds none.
  if (settings_.same_content_once &&
      !write_link_.run(renew_sql, {worker_, std::to_string(settings_.lease.count())}, cause)) {
    return false;
  }
  if (!count_workers(write_link_, cause)) return false;
  std::set<std::string> held;
  for (int row = 0; row < PQntuples(rows.get()); ++row) held.insert(PQgetvalue(rows.get(), row, 0));
  ledger_.renewed(held, asked_at);
  // Photos that waited for this renewal may start, or are known lost.
  writer_.tell();
  return true;
}

store_step postgres_store::release(const std::vector<std::string>& paths) {
  if (!problem().empty()) return store_step::failed;
  if (!connected_.load()) return store_step::later;
  if (paths.empty()) return store_step::done;
  std::vector<std::optional<std::string>> hex, contents;
  for (const std::string& path : paths) hex.emplace_back(hex_of(path));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& path : paths) {
      if (const auto found = content_of_.find(path); found != content_of_.end()) {
        contents.emplace_back(found->second);
        ledger_.ended(found->second);
        content_of_.erase(found);
      }
    }
  }
  for (const auto& key : hex) ledger_.ended(*key);
  const std::lock_guard<std::mutex> lock(claim_mutex_);
  std::string cause;
  if (!claim_link_.run(release_sql, {worker_, array_literal(hex)}, cause)) return after_failure(claim_link_, cause);
  if (!contents.empty() && !claim_link_.run(release_contents_sql, {worker_, array_literal(contents)}, cause)) {
    return after_failure(claim_link_, cause);
  }
  return store_step::done;
}

}  // namespace

std::unique_ptr<result_store> open_postgres_store(const std::string& uri, const store_settings& settings,
                                                  std::string& problem) {
  auto store = std::make_unique<postgres_store>(uri, settings);
  if (!store->open(problem)) return nullptr;
  return store;
}

}  // namespace orv::batch
