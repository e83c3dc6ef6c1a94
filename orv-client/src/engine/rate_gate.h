#pragma once

namespace orv::detail {

// Spaces request starts evenly: at most `rate` starts per second, never two
// closer than 1/rate seconds. Time is given, in seconds on a steady clock, so
// that the gate is the same whatever clock drives it.
class rate_gate {
 public:
  // A rate of 0 or less lets everything through.
  explicit rate_gate(double rate);

  // The earliest time, not before `now`, at which the next start may happen.
  double next_start(double now) const;

  // Records a start made at `now`, which must not be before next_start(now).
  void record_start(double now);

 private:
  double interval_ = 0.0;
  double next_allowed_ = 0.0;
  bool started_ = false;
};

}  // namespace orv::detail
