// What a fleet worker lets start: a claim confirmed within two thirds of
// its lease, never one a renewal found another worker's, and a claim the
// renewal may not have seen yet left as it was.

#include <gtest/gtest.h>

#include <chrono>

#include "store/claim_ledger.h"

namespace {

using namespace std::chrono_literals;
using clock_type = claim_ledger::clock;

const clock_type::time_point start = clock_type::time_point{} + 1000s;

TEST(ClaimLedger, StandingFollowsTheLastConfirmation) {
  struct row {
    const char* name;
    clock_type::duration since_claim;
    claim_standing expected;
  };
  const row rows[] = {
      {"JustClaimed", 0s, claim_standing::held},
      {"WithinTwoThirds", 1999ms, claim_standing::held},
      {"AtTwoThirds", 2s, claim_standing::unsure},
      {"PastTheLease", 5s, claim_standing::unsure},
  };
  for (const row& r : rows) {
    claim_ledger ledger(3s);
    // Counted from the statement's sending, not its answer: the lease
    // may have begun as soon as the server had it.
    ledger.claimed({"a"}, start, start + 500ms);
    EXPECT_EQ(ledger.standing("a", start + r.since_claim), r.expected) << r.name;
  }
}

TEST(ClaimLedger, RenewalConfirmsWhatItFoundAndLosesTheRest) {
  claim_ledger ledger(3s);
  ledger.claimed({"kept", "taken"}, start, start + 100ms);
  // Frozen past the lease: nothing may start until a renewal says.
  const auto thawed = start + 4500ms;
  EXPECT_EQ(ledger.standing("kept", thawed), claim_standing::unsure);
  EXPECT_EQ(ledger.standing("taken", thawed), claim_standing::unsure);
  ledger.renewed({"kept"}, thawed);
  EXPECT_EQ(ledger.standing("kept", thawed + 100ms), claim_standing::held);
  EXPECT_EQ(ledger.standing("taken", thawed + 100ms), claim_standing::lost);
  // A renewal sent before the claim was answered may not have seen it.
  ledger.claimed({"late"}, thawed, thawed + 300ms);
  ledger.renewed({"kept"}, thawed + 200ms);
  EXPECT_EQ(ledger.standing("late", thawed + 400ms), claim_standing::held);
  ledger.renewed({"kept"}, thawed + 400ms);
  EXPECT_EQ(ledger.standing("late", thawed + 500ms), claim_standing::lost);
  // Claimed again, a lost photo is held again.
  ledger.claimed({"taken"}, thawed + 600ms, thawed + 700ms);
  EXPECT_EQ(ledger.standing("taken", thawed + 800ms), claim_standing::held);
}

TEST(ClaimLedger, AnEndedOrUnknownClaimStartsNothing) {
  claim_ledger ledger(60s);
  ledger.claimed({"a", "b"}, start, start);
  ledger.ended("a");
  EXPECT_EQ(ledger.standing("a", start), claim_standing::lost);
  EXPECT_EQ(ledger.standing("never", start), claim_standing::lost);
  EXPECT_EQ(ledger.size(), 1u);
  // A renewal older than the confirmation does not move it back.
  ledger.renewed({"b"}, start - 10s);
  EXPECT_EQ(ledger.standing("b", start + 39s), claim_standing::held);
}

}  // namespace
