/*
 * Chooses the backend from the target's form alone; a PostgreSQL target in a build without that
 * backend is refused here and never reaches SQLite as a file name.
 */
#include "store/result_store.h"

#include "store/postgres_target.h"

namespace orv::batch {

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
