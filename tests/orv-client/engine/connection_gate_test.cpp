/*
 * Replays short sequences of events on a connection_gate and checks how it answers along the way
 * and in which state it ends. Every row of the table is one sequence, played on a fresh gate, so
 * no row depends on another. The rows fix the rule: once HTTP/2 is known, a single transfer at a
 * time may open a connection, and the next is let in when that one has connected or ended. Before
 * that, and over HTTP/1, every transfer may open.
 */
#include "engine/connection_gate.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using orv::detail::connection_gate;

namespace {

// Transfers are named 'a', 'b', 'c'; each step is one event of the gate.
enum class event { may_open, connected_http1, connected_http2, ended };

struct step {
  event what;
  char transfer;
  bool allowed = true;  // what may_open answers; ignored for the other events
};

struct gate_case {
  const char* name;
  std::vector<step> steps;
  bool opening_after;
};

// A repeated question counts as the same opener: in over_http2_one_opens_at_a_time b is allowed
// twice while c, asking in between, is refused.
const gate_case gate_cases[] = {
    {"before_the_protocol_is_known_all_open",
     {{event::may_open, 'a'}, {event::may_open, 'b'}, {event::may_open, 'c'}},
     false},
    {"over_http1_all_open",
     {{event::may_open, 'a'}, {event::connected_http1, 'a'}, {event::may_open, 'b'}, {event::may_open, 'c'}},
     false},
    {"over_http2_one_opens_at_a_time",
     {{event::may_open, 'a'},
      {event::connected_http2, 'a'},
      {event::may_open, 'b'},
      {event::may_open, 'c', false},
      {event::may_open, 'b'}},
     true},
    {"the_next_may_open_once_the_connection_is_up",
     {{event::may_open, 'a'},
      {event::connected_http2, 'a'},
      {event::may_open, 'b'},
      {event::may_open, 'c', false},
      {event::connected_http2, 'b'},
      {event::may_open, 'c'}},
     true},
    {"or_once_the_opener_gave_up",
     {{event::may_open, 'a'},
      {event::connected_http2, 'a'},
      {event::may_open, 'b'},
      {event::ended, 'b'},
      {event::may_open, 'c'},
      {event::connected_http2, 'c'}},
     false},
    {"the_end_of_another_transfer_changes_nothing",
     {{event::may_open, 'a'},
      {event::connected_http2, 'a'},
      {event::may_open, 'b'},
      {event::ended, 'a'},
      {event::may_open, 'c', false}},
     true},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const gate_case& c, std::ostream* out) { *out << c.name; }

class ConnectionGate : public testing::TestWithParam<gate_case> {};

TEST_P(ConnectionGate, LetsOneHttp2ConnectionBeOpenedAtATime) {
  connection_gate gate;
  const char names[] = {'a', 'b', 'c'};
  int index = 0;
  for (const step& s : GetParam().steps) {
    // The gate tells transfers apart by address, so a letter must map to the same address through
    // the row: 'b' - 'a' is 1, giving &names[1]. A step with a letter past 'c' would need a longer
    // array.
    const void* transfer = &names[s.transfer - 'a'];
    switch (s.what) {
      case event::may_open:
        EXPECT_EQ(gate.may_open(transfer), s.allowed) << "step " << index;
        break;
      case event::connected_http1:
        gate.connected(transfer, false);
        break;
      case event::connected_http2:
        gate.connected(transfer, true);
        break;
      case event::ended:
        gate.ended(transfer);
        break;
    }
    ++index;
  }
  EXPECT_EQ(gate.opening(), GetParam().opening_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionGate, testing::ValuesIn(gate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
