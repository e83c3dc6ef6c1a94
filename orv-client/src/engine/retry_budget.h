#pragma once

namespace orv::detail {

// A run-wide allowance of retries, so that in an outage a million photos do
// not each take every retry they are allowed. Each retry spends from the
// bucket, one after a time-out twice as much (it held a connection for the
// whole time-out); each photo that succeeds puts a little back. An empty
// bucket makes failures final.
class retry_budget {
 public:
  static constexpr int capacity = 500;
  static constexpr int retry_cost = 5;
  static constexpr int timeout_retry_cost = 10;
  static constexpr int success_refund = 1;

  // A budget that is not enabled allows every retry.
  explicit retry_budget(bool enabled = true) : enabled_(enabled) {}

  // Spends the cost of one retry and returns true, or returns false and
  // spends nothing when the bucket cannot pay for it.
  bool spend(bool after_timeout);
  // Whether spend(after_timeout) would pay.
  bool can_pay(bool after_timeout) const;

  void refund_success();

  int left() const { return left_; }

 private:
  bool enabled_;
  int left_ = capacity;
};

}  // namespace orv::detail
