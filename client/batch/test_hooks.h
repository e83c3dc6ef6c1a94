#pragma once

#include <cstddef>

// What the tests bend and the shipped tool does not: each sets its value
// from an ORV_BATCH_TEST_* variable of the environment when that is set, in
// the build the end-to-end tests run (orv-plate-batch-for-tests). The
// installed orv-plate-batch links the other half, where each leaves its
// value as it is, and holds none of the variables' names.
namespace orv::batch::test_hooks {

// The failing window's seconds, which a test cannot wait five minutes for.
void bend_failing_window(double& seconds);

// How many photos may wait for a later try.
void bend_retry_limit(std::size_t& limit);

// The ordinal of the watch event that is taken as an overflow of the
// kernel's queue (0: none), which a test cannot make on time.
void bend_lost_event(std::size_t& ordinal);

}  // namespace orv::batch::test_hooks
