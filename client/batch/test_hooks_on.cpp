/*
 * Reads the environment anew on each call and writes the parsed number through the caller's
 * reference.
 */
#include <cstdlib>

#include "test_hooks.h"

namespace orv::batch::test_hooks {

void bend_failing_window(double& seconds) {
  // A variable set but empty gives 0; only an unset one keeps the caller's value.
  if (const char* text = std::getenv("ORV_BATCH_TEST_FAILING_WINDOW")) seconds = std::strtod(text, nullptr);
}

void bend_retry_limit(std::size_t& limit) {
  if (const char* text = std::getenv("ORV_BATCH_TEST_RETRY_LIMIT")) limit = std::strtoull(text, nullptr, 10);
}

void bend_lost_event(std::size_t& ordinal) {
  if (const char* text = std::getenv("ORV_BATCH_TEST_LOSE_EVENT")) ordinal = std::strtoull(text, nullptr, 10);
}

}  // namespace orv::batch::test_hooks
