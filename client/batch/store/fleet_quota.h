#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/postgres_link.h"

namespace orv::batch {

// A rate of attempt starts that every worker on one PostgreSQL database
// shares under one name (--fleet-rate R, --fleet-quota NAME): together
// they start at most R a second. The quota is the generic cell rate
// algorithm's one number, its theoretical arrival time, in one row of
// fleet_quotas; a worker reserves a few evenly spaced start slots at a
// time (a tenth of a second's worth, never more than a quarter of a
// second ahead), so the database is asked a few times a second per busy
// worker, not once per photo. An idle quota earns no burst.
//
// A slot is used at its time or within one spacing after it, or lost: a
// slot kept for later would let starts bunch beyond the rate. While the
// database cannot be reached no slot is had, and nothing starts.
class fleet_quota {
 public:
  // Connects with a connection of its own and makes the quota's row;
  // nothing, with `problem` set, when that fails.
  static std::unique_ptr<fleet_quota> open(const std::string& uri, const std::string& name, double rate,
                                           std::string& problem);
  ~fleet_quota();
  fleet_quota(const fleet_quota&) = delete;
  fleet_quota& operator=(const fleet_quota&) = delete;

  // For client_options::start_permit, on the client's thread: true takes a
  // slot that is due; false says when to ask again.
  bool take(std::chrono::milliseconds& ask_again_in);

  // Round trips to the database so far, for the figures.
  std::size_t reservations() const;

 private:
  using clock = std::chrono::steady_clock;
  fleet_quota(const std::string& uri, std::string name, double rate);
  void reserver();
  bool reserve_once(std::string& problem);
  void drop_lost_slots(clock::time_point now);

  postgres_link link_;
  const std::string name_;
  const double rate_;
  const clock::duration spacing_;
  const int batch_;

  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::deque<clock::time_point> slots_;  // reserved, in order
  clock::time_point last_wanted_{};      // when a start last asked
  clock::time_point ask_at_{};           // the quota is full until then
  bool stopping_ = false;
  std::size_t reservations_ = 0;
  std::thread thread_;
};

}  // namespace orv::batch
