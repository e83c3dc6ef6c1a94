#include "store/fleet_quota.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::batch {

namespace {

// How far ahead a worker may hold slots, and how much of the rate one
// reservation takes: a worker that stops wanting slots wastes at most this.
constexpr double horizon_seconds = 0.25;
constexpr double batch_seconds = 0.1;
// A worker that has not asked for a start this long wants none.
constexpr auto demand_lasts = std::chrono::milliseconds(200);

constexpr const char* row_sql =
    "INSERT INTO fleet_quotas (name, tat, first) VALUES ($1, '-infinity', '-infinity') ON CONFLICT DO NOTHING";
// Every SET reads the row as it was once any other worker's reservation
// of it committed: `first` is the first slot given, `tat` moves on by one
// spacing per slot, and no slot lies beyond the horizon.
constexpr const char* reserve_sql =
    "UPDATE fleet_quotas AS q SET first = greatest(q.tat, clock_timestamp()),"
    " tat = greatest(q.tat, clock_timestamp()) + make_interval(secs => $2::double precision) *"
    " least($3::integer, greatest(0, floor((extract(epoch FROM clock_timestamp() - greatest(q.tat,"
    " clock_timestamp())) + $4::double precision) / $2::double precision) + 1))"
    " WHERE name = $1"
    " RETURNING extract(epoch FROM first - clock_timestamp()),"
    " round(extract(epoch FROM tat - first) / $2::double precision)";

std::string decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9f", value);
  return text;
}

}  // namespace

fleet_quota::fleet_quota(const std::string& uri, std::string name, double rate)
    : link_(uri), name_(std::move(name)), rate_(rate),
      spacing_(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate))),
      batch_(std::max(1, static_cast<int>(std::lround(rate * batch_seconds)))) {}

std::unique_ptr<fleet_quota> fleet_quota::open(const std::string& uri, const std::string& name, double rate,
                                               std::string& problem) {
  std::unique_ptr<fleet_quota> quota(new fleet_quota(uri, name, rate));
  std::string cause;
  // The table is the store's, made with its schema.
  if (!quota->link_.connect(cause) || !quota->link_.run(row_sql, {name}, cause)) {
    problem = "cannot use --fleet-quota " + name + " in --db " + quota->link_.redacted(redact_password(uri, "")) +
              ": " + cause;
    return nullptr;
  }
  try {
    quota->thread_ = std::thread([q = quota.get()] { q->reserver(); });
  } catch (const std::exception& e) {
    problem = std::string("cannot start the fleet quota's thread: ") + e.what();
    return nullptr;
  }
  return quota;
}

fleet_quota::~fleet_quota() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // A reservation waiting for a database that does not answer ends now.
  link_.hurry(std::chrono::milliseconds(0));
  wanted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void fleet_quota::drop_lost_slots(clock::time_point now) {
  while (!slots_.empty() && slots_.front() + spacing_ < now) slots_.pop_front();
}

bool fleet_quota::take(std::chrono::milliseconds& ask_again_in) {
  const clock::time_point now = clock::now();
  const std::lock_guard<std::mutex> lock(mutex_);
  last_wanted_ = now;
  drop_lost_slots(now);
  if (!slots_.empty() && slots_.front() <= now) {
    slots_.pop_front();
    if (slots_.size() <= static_cast<std::size_t>(batch_) / 2) wanted_.notify_one();
    return true;
  }
  if (slots_.empty()) wanted_.notify_one();
  const clock::time_point next = slots_.empty() ? now + std::chrono::milliseconds(5) : slots_.front();
  ask_again_in = std::max(std::chrono::milliseconds(1),
                          std::chrono::ceil<std::chrono::milliseconds>(next - now));
  return false;
}

std::size_t fleet_quota::reservations() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return reservations_;
}

bool fleet_quota::reserve_once(std::string& problem) {
  postgres_rows rows = link_.run(reserve_sql,
                                 {name_, decimal(1.0 / rate_), std::to_string(batch_), decimal(horizon_seconds)},
                                 problem);
  const clock::time_point answered = clock::now();
  if (!rows || PQntuples(rows.get()) != 1) {
    if (rows) problem = "the quota's row is gone";
    return false;
  }
  const double first_in = std::atof(PQgetvalue(rows.get(), 0, 0));
  const int count = std::atoi(PQgetvalue(rows.get(), 0, 1));
  const auto first = answered + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(first_in));
  const std::lock_guard<std::mutex> lock(mutex_);
  ++reservations_;
  for (int i = 0; i < count; ++i) slots_.push_back(first + spacing_ * i);
  if (count == 0) {
    // Others hold the quota beyond the horizon: asked again once the
    // first free slot comes within it.
    ask_at_ = first - std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(horizon_seconds));
  }
  return true;
}

void fleet_quota::reserver() {
  int failed_reconnects = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Slots are wanted while starts ask for them and few are left.
    wanted_.wait_for(lock, std::chrono::milliseconds(50), [&] {
      const clock::time_point now = clock::now();
      drop_lost_slots(now);
      return stopping_ || (now - last_wanted_ < demand_lasts && now >= ask_at_ &&
                           slots_.size() <= static_cast<std::size_t>(batch_) / 2);
    });
    if (stopping_) return;
    const clock::time_point now = clock::now();
    if (!(now - last_wanted_ < demand_lasts && now >= ask_at_ && slots_.size() <= static_cast<std::size_t>(batch_) / 2)) {
      continue;
    }
    lock.unlock();
    std::string problem;
    bool reserved = link_.connected() && reserve_once(problem);
    if (!reserved && (!link_.connected() || link_.last_failure_was_connection())) {
      // Nothing starts meanwhile: the photos wait, as they wait for a
      // claim, until the database is back.
      reserved = link_.connect(problem) && link_.run(row_sql, {name_}, problem) && reserve_once(problem);
    }
    lock.lock();
    if (reserved) {
      failed_reconnects = 0;
      continue;
    }
    ask_at_ = clock::now() + std::chrono::duration_cast<clock::duration>(reconnect_backoff.wait(++failed_reconnects, 0.0));
  }
}

}  // namespace orv::batch
