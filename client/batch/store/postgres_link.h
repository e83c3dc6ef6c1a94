#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres_target.h"
#include "support/backoff.h"
#include "support/event_fd.h"

namespace orv::batch {

// A lost connection to PostgreSQL is tried again after these waits: 200 ms
// doubling up to 5 s, none at random (a worker's few connections, not a
// crowd of clients).
inline constexpr orv::detail::backoff reconnect_backoff{std::chrono::milliseconds(200), std::chrono::seconds(5), 0.0};

// Bytes as lowercase hex, which SQL's decode(…, 'hex') turns back.
std::string hex_of(const std::string& bytes);

// A PostgreSQL array literal of texts, for a parameter such as $1::text[]
// that a statement unnests: one statement for many rows. nullopt is NULL.
std::string array_literal(const std::vector<std::optional<std::string>>& values);

struct postgres_result_deleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using postgres_rows = std::unique_ptr<PGresult, postgres_result_deleter>;

// One connection to the database a libpq URI names, made again after it
// was lost. Every message it gives is one line without the password, also
// one libpq had from PGPASSWORD or ~/.pgpass.
//
// Every call has a deadline: a path to the server that stops forwarding
// without closing (a frozen server or proxy) costs a call its deadline, not
// the run. A call that passes it, or that is interrupted, drops the
// connection as a lost one; nothing waits on a cancel request, which
// blocks where the server cannot be reached.
class postgres_link {
 public:
  static constexpr std::chrono::milliseconds default_call_deadline{10'000};

  // `call_deadline`: how long a statement may take before the connection
  // counts as lost. A connection has the URI's connect_timeout, else 10 s.
  explicit postgres_link(std::string uri, std::chrono::milliseconds call_deadline = default_call_deadline);
  postgres_link(const postgres_link&) = delete;
  postgres_link& operator=(const postgres_link&) = delete;

  // Whether the URI can be used at all; empty when it can.
  const std::string& uri_problem() const { return uri_problem_; }

  // A call under way, and every later one, also ends as soon as `fd` is
  // readable (a run's signals, say); -1 for none. Set before any call.
  void end_calls_when_readable(int fd) { interrupt_fd_ = fd; }
  // From any thread: a call under way, and every later one, ends within
  // `within` of now, so that a run being stopped does not wait a whole
  // deadline for a database that does not answer.
  void hurry(std::chrono::milliseconds within);

  // Connects (again), within the connect time-out.
  bool connect(std::string& problem);
  bool connected() const;
  // Whether the last failure was the connection's, not the statement's:
  // the server gone (the connection closed, shut down or restarting, the
  // network), a deadline passed, or the statement ended by the server's
  // time-outs (a cancel, a lock not had in time), so that a new connection
  // may succeed where this failed.
  bool last_failure_was_connection() const { return connection_failed_; }
  // Whether the last call ended because the descriptor of
  // end_calls_when_readable() became readable.
  bool last_failure_was_interrupt() const { return interrupted_; }

  // Runs one statement, with text parameters when there are any; the rows
  // when it succeeded. A statement without parameters may be several. One
  // outside a transaction that the server ended for a deadlock is run
  // again, up to five times.
  postgres_rows run(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                    std::string& problem);

  // Whether the last failure was the server ending the statement for a
  // deadlock or a serialization conflict, which asking again resolves.
  bool last_failure_retryable() const { return retryable_; }
  // Whether the last failure was the server refusing a value the statement
  // gave it (SQLSTATE class 22, a data exception, or 54, past a limit).
  bool last_failure_was_data() const { return data_failed_; }

  std::string redacted(const std::string& text) const { return redact_target_secrets(text, uri_, password_); }

 private:
  using clock = std::chrono::steady_clock;
  enum class wait_result : unsigned char { ready, deadline, interrupted, failed };

  postgres_rows run_once(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                         std::string& problem);
  // Waits until the connection's socket is ready for `events`, the deadline
  // (or a hurry) has passed, or the interrupt descriptor is readable.
  wait_result wait_for(short events, clock::time_point deadline);
  // The connection dropped after a call could not end in time.
  void drop(wait_result why, std::string& problem);

  struct closer {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  const std::string uri_;
  const std::chrono::milliseconds call_deadline_;
  std::chrono::milliseconds connect_deadline_{10'000};
  std::string uri_problem_;
  std::string password_;
  std::unique_ptr<PGconn, closer> conn_;
  int interrupt_fd_ = -1;
  // clock::rep of the time by which every call ends; max for none.
  std::atomic<clock::rep> hurried_until_{std::numeric_limits<clock::rep>::max()};
  orv::detail::event_fd hurried_;
  bool retryable_ = false;
  bool connection_failed_ = false;
  bool data_failed_ = false;
  bool interrupted_ = false;
};

}  // namespace orv::batch
