#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Whether a photo a shared store decided `send` may start now.
enum class claim_standing : unsigned char {
  held,    // the database confirmed the claim recently enough: it may start
  unsure,  // not confirmed for too long (the database away, the process
           // frozen): it waits until a renewal says
  lost,    // a renewal found it held by another worker: it must not start
};

// What a fleet worker knows of the claims it holds: when the database last
// confirmed each, and which a renewal no longer found its own. A lease runs
// on the server's clock from a moment after its statement was sent, so a
// claim confirmed by a statement sent at T is surely held until T + lease;
// one confirmed longer than two thirds of the lease ago starts nothing,
// leaving the last third to the renewal that should have come. Thread-safe.
class claim_ledger {
 public:
  using clock = std::chrono::steady_clock;

  explicit claim_ledger(clock::duration lease) : lease_(lease) {}

  // Claims a statement sent at `asked` took; its answer came at `answered`.
  void claimed(const std::vector<std::string>& keys, clock::time_point asked, clock::time_point answered);
  // The claim ended (its result recorded, or given back): no longer asked about.
  void ended(const std::string& key);
  // A renewal sent at `asked` found `held` still this worker's: those are
  // confirmed as of then. A claim whose answer came before it was sent and
  // is not among them was taken over; one answered later may not have been
  // seen by it, and is left as it was.
  void renewed(const std::set<std::string>& held, clock::time_point asked);

  claim_standing standing(const std::string& key, clock::time_point now) const;
  std::size_t size() const;

 private:
  struct claim {
    clock::time_point confirmed;  // the statement that last confirmed it was sent then
    clock::time_point known;      // its first confirmation was answered then
    bool lost = false;
  };
  const clock::duration lease_;
  mutable std::mutex mutex_;
  std::map<std::string, claim> claims_;
};
