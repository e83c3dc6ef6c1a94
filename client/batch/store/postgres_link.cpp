#include "store/postgres_link.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "orv/text.h"

namespace orv::batch {

namespace {

// libpq's messages run over lines, indented with tabs.
std::string one_line(const std::string& text) {
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::string hex_of(const std::string& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += orv::hex_digit(byte >> 4, true);
    hex += orv::hex_digit(byte, true);
  }
  return hex;
}

std::string array_literal(const std::vector<std::optional<std::string>>& values) {
  std::string literal = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) literal += ',';
    if (!values[i]) {
      literal += "NULL";
      continue;
    }
    literal += '"';
    for (const char c : *values[i]) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  }
  literal += '}';
  return literal;
}

postgres_link::postgres_link(std::string uri, std::chrono::milliseconds call_deadline)
    : uri_(std::move(uri)), call_deadline_(call_deadline) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &parse_error);
  if (options == nullptr) {
    uri_problem_ = parse_error != nullptr ? redact_target_secrets(one_line(parse_error), uri_, "") : "out of memory";
    PQfreemem(parse_error);
    return;
  }
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::strcmp(option->keyword, "password") == 0) password_ = option->val;
    // As libpq reads it: whole seconds, and 1 taken as 2.
    if (std::strcmp(option->keyword, "connect_timeout") == 0) {
      const long seconds = std::strtol(option->val, nullptr, 10);
      if (seconds > 0) connect_deadline_ = std::chrono::seconds(std::max(2L, std::min(seconds, 86400L)));
    }
  }
  PQconninfoFree(options);
}

void postgres_link::hurry(std::chrono::milliseconds within) {
  const clock::rep until = (clock::now() + within).time_since_epoch().count();
  clock::rep current = hurried_until_.load();
  while (until < current && !hurried_until_.compare_exchange_weak(current, until)) {
  }
  hurried_.tell();
}

postgres_link::wait_result postgres_link::wait_for(short events, clock::time_point deadline) {
  for (;;) {
    const clock::rep hurried = hurried_until_.load();
    const bool is_hurried = hurried != std::numeric_limits<clock::rep>::max();
    const clock::time_point end = is_hurried ? std::min(deadline, clock::time_point(clock::duration(hurried))) : deadline;
    const clock::time_point now = clock::now();
    if (now >= end) return wait_result::deadline;
    pollfd watched[3] = {{PQsocket(conn_.get()), events, 0}, {interrupt_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
    // Once hurried the end is known: the told descriptor, which stays
    // readable, is no longer watched.
    if (!is_hurried) watched[2].fd = hurried_.fd();
    if (watched[0].fd < 0) return wait_result::failed;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    const int ready = ::poll(watched, 3, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return wait_result::failed;
    if ((watched[1].revents & POLLIN) != 0) return wait_result::interrupted;
    if (watched[0].revents != 0) return wait_result::ready;
  }
}

void postgres_link::drop(wait_result why, std::string& problem) {
  connection_failed_ = true;
  interrupted_ = why == wait_result::interrupted;
  if (why == wait_result::deadline) {
    const bool hurried = hurried_until_.load() != std::numeric_limits<clock::rep>::max();
    problem = hurried ? "the database did not answer before the run ended"
                      : "the database did not answer within " +
                            std::to_string((call_deadline_.count() + 999) / 1000) + " s";
  } else if (why == wait_result::interrupted) {
    problem = "interrupted while waiting for the database";
  } else {
    problem = "the connection to the database was lost";
  }
  // Closing is all: a cancel request would have to reach the server that
  // does not answer, and libpq waits for it.
  conn_.reset();
}

bool postgres_link::connect(std::string& problem) {
  conn_.reset();
  connection_failed_ = false;
  interrupted_ = false;
  if (!uri_problem_.empty()) {
    problem = uri_problem_;
    return false;
  }
  // Later keywords override earlier ones: the URI's own settings win over
  // these defaults. The keepalives and the user time-out end a connection
  // whose server went away without closing it, also between calls. TLS to
  // a server away from this machine is checked, unless the URI says
  // otherwise.
  std::vector<const char*> keywords = {"connect_timeout",  "keepalives_idle",  "keepalives_interval",
                                       "keepalives_count", "tcp_user_timeout", "fallback_application_name"};
  std::vector<const char*> values = {"10", "10", "5", "3", "30000", "orv-plate-batch"};
  const postgres_tls tls = postgres_tls_defaults(uri_, postgres_ca_bundle());
  for (const auto& [keyword, value] : tls.settings) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.insert(keywords.end(), {"dbname", nullptr});
  values.insert(values.end(), {uri_.c_str(), nullptr});
  conn_.reset(PQconnectStartParams(keywords.data(), values.data(), 1));
  if (!conn_) {
    problem = "out of memory";
    return false;
  }
  const clock::time_point deadline = clock::now() + connect_deadline_;
  PostgresPollingStatusType state = PQstatus(conn_.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED
                                                                             : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    const wait_result waited = wait_for(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (waited != wait_result::ready) {
      drop(waited, problem);
      if (waited == wait_result::deadline) {
        problem = "cannot connect within " + std::to_string(connect_deadline_.count() / 1000) + " s";
      }
      return false;
    }
    state = PQconnectPoll(conn_.get());
  }
  if (const char* used = PQpass(conn_.get()); used != nullptr && *used != '\0') password_ = used;
  if (state != PGRES_POLLING_OK || PQstatus(conn_.get()) != CONNECTION_OK) {
    problem = redacted(one_line(PQerrorMessage(conn_.get())));
    if (problem.empty()) problem = "cannot connect";
    connection_failed_ = true;
    conn_.reset();
    return false;
  }
  if (PQsetnonblocking(conn_.get(), 1) != 0) {
    problem = "cannot use the connection without blocking";
    conn_.reset();
    return false;
  }
  // The tool's own notices are its lines; the server's are not shown.
  PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  return true;
}

bool postgres_link::connected() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

postgres_rows postgres_link::run(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                                 std::string& problem) {
  // Workers that lock the same rows in another order may deadlock; the
  // server then ends one statement, which outside a transaction is simply
  // asked again.
  for (int attempt = 0;; ++attempt) {
    postgres_rows rows = run_once(sql, parameters, problem);
    if (rows || !retryable_ || attempt == 4 || !conn_ || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
      return rows;
    }
  }
}

postgres_rows postgres_link::run_once(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                                      std::string& problem) {
  retryable_ = false;
  connection_failed_ = false;
  data_failed_ = false;
  interrupted_ = false;
  if (!connected()) {
    connection_failed_ = true;
    problem = "the connection to the database was lost";
    return nullptr;
  }
  const clock::time_point deadline = clock::now() + call_deadline_;
  int sent = 0;
  if (parameters.empty()) {
    sent = PQsendQuery(conn_.get(), sql);
  } else {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    sent = PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  }
  const auto lost = [&] {
    connection_failed_ = true;
    problem = redacted(one_line(PQerrorMessage(conn_.get())));
    problem = "the connection to the database was lost" + (problem.empty() ? "" : ": " + problem);
    conn_.reset();
    return nullptr;
  };
  if (sent == 0) return lost();
  // A long statement goes out as the socket takes it; the server's
  // answers are read meanwhile, as libpq asks.
  for (;;) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) break;
    if (flushed < 0) return lost();
    const wait_result waited = wait_for(POLLIN | POLLOUT, deadline);
    if (waited != wait_result::ready) {
      drop(waited, problem);
      return nullptr;
    }
    if (PQconsumeInput(conn_.get()) == 0) return lost();
  }
  // As PQexec: the last result, or the first error.
  postgres_rows result, error;
  for (;;) {
    while (PQisBusy(conn_.get()) != 0) {
      const wait_result waited = wait_for(POLLIN, deadline);
      if (waited != wait_result::ready) {
        drop(waited, problem);
        return nullptr;
      }
      if (PQconsumeInput(conn_.get()) == 0) return lost();
    }
    postgres_rows next(PQgetResult(conn_.get()));
    if (!next) break;
    const ExecStatusType next_status = PQresultStatus(next.get());
    if (next_status == PGRES_COMMAND_OK || next_status == PGRES_TUPLES_OK || next_status == PGRES_EMPTY_QUERY) {
      result = std::move(next);
    } else if (!error) {
      error = std::move(next);
    }
  }
  if (error) result = std::move(error);
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  // 40P01 deadlock detected, 40001 serialization failure.
  retryable_ = state != nullptr && (std::strcmp(state, "40P01") == 0 || std::strcmp(state, "40001") == 0);
  // Class 54 too: a value past a limit of the server, such as JSON nested
  // deeper than its parser's stack.
  data_failed_ = state != nullptr && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "54", 2) == 0);
  // No state at all is libpq's own failure (the connection closed under
  // it); class 08 is the connection's, 57P01 to 57P03 the server shutting
  // down, crashed or starting, and 53300 too many connections just now.
  // A statement the server's own time-outs ended (57014 cancelled, 55P03
  // a lock not had in time) passes as they do: the database is busy, not
  // broken.
  connection_failed_ = !connected() || state == nullptr || std::strncmp(state, "08", 2) == 0 ||
                       std::strncmp(state, "57P0", 4) == 0 || std::strcmp(state, "53300") == 0 ||
                       std::strcmp(state, "57014") == 0 || std::strcmp(state, "55P03") == 0;
  const char* message = result ? PQresultErrorMessage(result.get()) : "";
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn_.get());
  problem = redacted(one_line(message));
  if (problem.empty()) problem = "the database did not answer";
  if (!connected()) problem = "the connection to the database was lost: " + problem;
  return nullptr;
}

}  // namespace orv::batch
