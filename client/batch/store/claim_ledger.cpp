/*
 * Tracks claims under one mutex, judging each by when the request that last confirmed it was sent,
 * not answered.
 */
#include "store/claim_ledger.h"

void claim_ledger::claimed(const std::vector<std::string>& keys, clock::time_point asked,
                           clock::time_point answered) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& key : keys) {
    claim& entry = claims_[key];
    // A new or lost claim starts afresh; repeating a live one keeps its first answer time.
    if (entry.lost || entry.known == clock::time_point{}) entry.known = answered;
    entry.confirmed = asked;
    entry.lost = false;
  }
}

void claim_ledger::ended(const std::string& key) {
  const std::lock_guard<std::mutex> lock(mutex_);
  claims_.erase(key);
}

void claim_ledger::renewed(const std::set<std::string>& held, clock::time_point asked) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : claims_) {
    if (held.count(key) != 0) {
      // A lost claim stays lost until claimed() again, and an older request never moves
      // `confirmed` back.
      if (!entry.lost && asked > entry.confirmed) entry.confirmed = asked;
    } else if (entry.known < asked) {
      // Absence counts only if the renewal was asked after the claim's answer; an earlier one may
      // predate the claim.
      entry.lost = true;
    }
  }
}

claim_standing claim_ledger::standing(const std::string& key, clock::time_point now) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto found = claims_.find(key);
  if (found == claims_.end() || found->second.lost) return claim_standing::lost;
  // With a 30 s lease, a claim is held for under 20 s, then unsure.
  return now - found->second.confirmed < lease_ * 2 / 3 ? claim_standing::held : claim_standing::unsure;
}

std::size_t claim_ledger::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return claims_.size();
}
