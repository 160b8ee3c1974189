// At most one accepted trigger per interval (wall-clock seconds). Owned by
// one loop; not thread-safe.
#pragma once

#include <functional>

namespace ovd::core {

class Throttler {
 public:
  using Clock = std::function<double()>;  // seconds since the epoch

  explicit Throttler(double interval = 1.0, Clock clock = nullptr);

  // True when at least `interval` seconds have passed since the last accepted
  // trigger (always for the first call); records the time when it accepts.
  bool shouldTrigger();
  void reset() { last_ = 0; }
  double interval() const { return interval_; }

 private:
  double interval_;
  Clock clock_;
  double last_ = 0;  // time of the last accepted trigger; 0 = never
};

}  // namespace ovd::core
