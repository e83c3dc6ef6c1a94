#include "engine/rate_gate.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using orv::detail::rate_gate;

namespace {

// Each step asks the gate at `asked` and, when the gate allows it, starts
// there; otherwise starts at the time the gate named.
struct gate_case {
  const char* name;
  double rate;
  std::vector<double> asked;
  std::vector<double> started;
};

const gate_case gate_cases[] = {
    {"unlimited_lets_all_through", 0, {0, 0, 0, 0.1}, {0, 0, 0, 0.1}},
    {"spaced_evenly", 4, {0, 0, 0, 0}, {0, 0.25, 0.5, 0.75}},
    {"late_asks_start_at_once", 2, {0, 1.2, 3.0}, {0, 1.2, 3.0}},
    {"idle_time_is_not_saved_up", 2, {0, 5, 5, 5}, {0, 5, 5.5, 6}},
    {"fractional_rate", 0.5, {10, 10}, {10, 12}},
    {"asked_between_slots", 10, {0, 0.05, 0.15, 0.16}, {0, 0.1, 0.2, 0.3}},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const gate_case& c, std::ostream* out) { *out << c.name; }

class RateGate : public testing::TestWithParam<gate_case> {};

TEST_P(RateGate, StartsNoCloserThanOneOverTheRate) {
  const gate_case& c = GetParam();
  rate_gate gate(c.rate);
  for (std::size_t i = 0; i < c.asked.size(); ++i) {
    const double start = gate.next_start(c.asked[i]);
    EXPECT_DOUBLE_EQ(start, c.started[i]) << "start " << i;
    gate.record_start(start);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RateGate, testing::ValuesIn(gate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
