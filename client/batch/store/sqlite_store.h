#pragma once

#include <string_view>

namespace orv::batch {

// The SQLite store's schema, for tests and the README to check against:
// the version recorded in PRAGMA user_version, and the application id
// that marks a file as this tool's.
inline constexpr int sqlite_store_schema_version = 1;
inline constexpr int sqlite_store_application_id = 0x4f525642;

// open_sqlite_store() is declared in result_store.h.

}  // namespace orv::batch
