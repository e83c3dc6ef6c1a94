#include "store/postgres_link.h"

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

postgres_link::postgres_link(std::string uri) : uri_(std::move(uri)) {
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri_.c_str(), &parse_error);
  if (options == nullptr) {
    uri_problem_ = parse_error != nullptr ? redact_target_secrets(one_line(parse_error), uri_, "") : "out of memory";
    PQfreemem(parse_error);
    return;
  }
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) password_ = option->val;
  }
  PQconninfoFree(options);
}

bool postgres_link::connect(std::string& problem) {
  conn_.reset();
  if (!uri_problem_.empty()) {
    problem = uri_problem_;
    return false;
  }
  // Later keywords override earlier ones: the URI's own settings win over
  // these defaults. The connect time-out keeps a server that never answers
  // from holding the run; the keepalives and the user time-out end a
  // connection whose server went away without closing it, so that a
  // statement cannot wait for ever on a dead network.
  const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                            "tcp_user_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "10", "5", "3", "30000", "orv-plate-batch", uri_.c_str(), nullptr};
  conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (!conn_) {
    problem = "out of memory";
    return false;
  }
  if (const char* used = PQpass(conn_.get()); used != nullptr && *used != '\0') password_ = used;
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    problem = redacted(one_line(PQerrorMessage(conn_.get())));
    if (problem.empty()) problem = "cannot connect";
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
    if (rows || !retryable_ || attempt == 4 || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return rows;
  }
}

postgres_rows postgres_link::run_once(const char* sql, const std::vector<std::optional<std::string>>& parameters,
                                      std::string& problem) {
  retryable_ = false;
  connection_failed_ = false;
  data_failed_ = false;
  if (!connected()) {
    connection_failed_ = true;
    problem = "the connection to the database was lost";
    return nullptr;
  }
  postgres_rows result;
  if (parameters.empty()) {
    result.reset(PQexec(conn_.get(), sql));
  } else {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) values.push_back(parameter ? parameter->c_str() : nullptr);
    result.reset(PQexecParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
  }
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
  // 40P01 deadlock detected, 40001 serialization failure.
  retryable_ = state != nullptr && (std::strcmp(state, "40P01") == 0 || std::strcmp(state, "40001") == 0);
  data_failed_ = state != nullptr && std::strncmp(state, "22", 2) == 0;
  // No state at all is libpq's own failure (the connection closed under
  // it); class 08 is the connection's, 57P01 to 57P03 the server shutting
  // down, crashed or starting, and 53300 too many connections just now.
  connection_failed_ = !connected() || state == nullptr || std::strncmp(state, "08", 2) == 0 ||
                       std::strncmp(state, "57P0", 4) == 0 || std::strcmp(state, "53300") == 0;
  const char* message = result ? PQresultErrorMessage(result.get()) : "";
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn_.get());
  problem = redacted(one_line(message));
  if (problem.empty()) problem = "the database did not answer";
  if (!connected()) problem = "the connection to the database was lost: " + problem;
  return nullptr;
}

}  // namespace orv::batch
