// A one-shot flag with waiters, for use on one event loop's thread only
// (no locking): the "stop event" of the tunnel clients.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ovd::tunnel {

class LoopEvent {
 public:
  bool isSet() const { return set_; }
  // Sets the flag and calls every waiter once, in the order they waited.
  void set() {
    set_ = true;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) w();
  }
  void clear() { set_ = false; }
  // Calls `waiter` now when the flag is set, else on the next set().
  void wait(std::function<void()> waiter) {
    if (set_) {
      waiter();
    } else {
      waiters_.push_back(std::move(waiter));
    }
  }

 private:
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace ovd::tunnel
