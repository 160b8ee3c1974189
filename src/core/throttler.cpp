/*
 * Decides whether a repeated action may run now, going by the time of its last accepted run.
 */
#include "core/throttler.h"

#include <chrono>

namespace ovd::core {

Throttler::Throttler(double interval, Clock clock) : interval_(interval), clock_(std::move(clock)) {
  // Without a clock, the wall-clock seconds since the epoch, as a double, are used.
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
}

bool Throttler::shouldTrigger() {
  double now = clock_();
  // Rejected calls leave last_ alone, so with interval 1, calls at 10.0, 10.6 and 11.0 accept,
  // reject and accept.
  if (now - last_ < interval_) return false;
  last_ = now;
  return true;
}

}  // namespace ovd::core
