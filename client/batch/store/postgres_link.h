#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/postgres_target.h"

namespace orv::batch {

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
class postgres_link {
 public:
  explicit postgres_link(std::string uri);
  postgres_link(const postgres_link&) = delete;
  postgres_link& operator=(const postgres_link&) = delete;

  // Whether the URI can be used at all; empty when it can.
  const std::string& uri_problem() const { return uri_problem_; }

  // Connects (again); blocks for at most the connect time-out (10 s unless
  // the URI says otherwise).
  bool connect(std::string& problem);
  bool connected() const;
  // Whether the last failure was the connection's, not the statement's:
  // the server gone (the connection closed, shut down or restarting, the
  // network), so that a new connection may succeed where this failed.
  bool last_failure_was_connection() const { return connection_failed_; }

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
  // gave it (SQLSTATE class 22, a data exception).
  bool last_failure_was_data() const { return data_failed_; }

  std::string redacted(const std::string& text) const { return redact_target_secrets(text, uri_, password_); }

 private:
  postgres_rows run_once(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                         std::string& problem);
  struct closer {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  const std::string uri_;
  std::string uri_problem_;
  std::string password_;
  std::unique_ptr<PGconn, closer> conn_;
  bool retryable_ = false;
  bool connection_failed_ = false;
  bool data_failed_ = false;
};

}  // namespace orv::batch
