#include "store/result_store.h"

namespace orv::batch {

bool is_postgres_target(std::string_view target) {
  return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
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

}  // namespace orv::batch
