#include "result_store.h"

bool is_postgres_target(std::string_view target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::string printable_target(std::string_view target) {
  if (!is_postgres_target(target)) return std::string(target);
  // scheme://user:password@host…: the password is what lies between the
  // first colon after the scheme and the last @ of the authority.
  const std::size_t start = target.find("://") + 3;
  const std::size_t end = target.find_first_of("/?#", start);
  const std::string_view authority = target.substr(start, end == std::string_view::npos ? end : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, start + colon + 1)) + "***" + std::string(target.substr(start + at));
}

std::unique_ptr<result_store> open_result_store(const std::string& target, const store_settings& settings,
                                                std::string& problem) {
  if (is_postgres_target(target)) {
#ifdef ORV_WITH_POSTGRES
    return open_postgres_store(target, settings, problem);
#else
    problem = "cannot use a PostgreSQL --db: this orv-plate-batch was built without PostgreSQL";
    return nullptr;
#endif
  }
  return open_sqlite_store(target, settings, problem);
}
