/*
 * Satisfies the linker with empty bodies, so callers need no build switch.
 */
#include "test_hooks.h"

namespace orv::batch::test_hooks {

void bend_failing_window(double&) {}
void bend_retry_limit(std::size_t&) {}
void bend_lost_event(std::size_t&) {}

}  // namespace orv::batch::test_hooks
