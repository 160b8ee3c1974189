#include "tunnel/tunnel_race.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/errors.h"
#include "core/logging.h"

namespace ovd::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel.race");
  return logger;
}

constexpr const char* NONE_REACHABLE = "Cannot connect to any Ovidrop server.";

}  // namespace

// Shared by the deciding thread and the probe workers; outlives the race
// object while abandoned probes still run.
struct TunnelRace::State {
  struct Slot {
    std::string probeHost;
    double weight = 1.0;
    bool fallback = false;
    bool started = false;
    bool finished = false;
    Clock::time_point startedAt;
    std::optional<double> latency;
    std::exception_ptr error;  // a probe failure that is not a network error
  };

  std::shared_ptr<const TunnelDialer> dialer;
  int probePort = 443;
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  std::vector<Slot> slots;   // in candidate order
  std::deque<size_t> queue;  // slots not yet started, in submission order
  bool decided = false;      // set once: workers take no more slots

  // Marks the next queued slot started (now) and returns it; none once the
  // race is decided or the queue is empty. Called under `mutex`.
  std::optional<size_t> takeLocked() {
    if (decided || queue.empty()) return std::nullopt;
    size_t index = queue.front();
    queue.pop_front();
    slots[index].started = true;
    slots[index].startedAt = Clock::now();
    changed.notify_all();
    return index;
  }

  // Probes `first`, then whatever the queue holds while the race lasts.
  void work(size_t first) {
    for (std::optional<size_t> index = first; index;) {
      std::string host;
      {
        std::lock_guard lock(mutex);
        host = slots[*index].probeHost;
      }
      std::optional<double> latency;
      std::exception_ptr error;
      try {
        latency = dialer->measureLatency(host, probePort);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      slots[*index].latency = latency;
      slots[*index].error = error;
      slots[*index].finished = true;
      changed.notify_all();
      index = takeLocked();
    }
  }
};

TunnelRace::TunnelRace(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
                       std::shared_ptr<const TunnelDialer> dialer, double thresholdMs, int probePort)
    : candidates_(std::move(candidates)), threshold_(thresholdMs), state_(std::make_shared<State>()) {
  state_->dialer = std::move(dialer);
  state_->probePort = probePort;
}

TunnelRace::~TunnelRace() = default;

std::shared_ptr<TunnelCandidate> TunnelRace::run() {
  State& state = *state_;
  const size_t count = candidates_.size();
  if (count == 0) throw core::ConnectionError(NONE_REACHABLE);
  if (!state.slots.empty()) throw std::logic_error("A tunnel race runs once");

  {
    std::lock_guard lock(state.mutex);
    state.slots.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const std::string type = candidates_[i]->resolvedType();
      state.slots[i].probeHost = candidates_[i]->probeHost();
      state.slots[i].weight = state.dialer->latencyWeightOf(type);
      state.slots[i].fallback = state.dialer->isFallbackType(type);
    }
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const auto& x = state.slots[a];
      const auto& y = state.slots[b];
      if (x.fallback != y.fallback) return !x.fallback;
      return x.weight < y.weight;
    });
    state.queue.assign(order.begin(), order.end());
  }

  // A probe counts as started when it gets its worker, so a thread that is
  // slow to be scheduled is still waited for as a running probe. Workers
  // hold the state, not the race: the race may return while they probe.
  std::unique_lock lock(state.mutex);
  const size_t workers = std::min(count, MAX_PARALLEL_PROBES);
  for (size_t i = 0; i < workers; ++i) {
    size_t first = *state.takeLocked();
    std::thread([state = state_, first] { state->work(first); }).detach();
  }

  std::optional<size_t> best;
  for (;;) {
    // 1. The best measured candidate, and whether any is still pending.
    best.reset();
    bool anyPending = false;
    bool pendingNonFallback = false;
    for (size_t i = 0; i < count; ++i) {
      const auto& slot = state.slots[i];
      if (!slot.finished) {
        anyPending = true;
        pendingNonFallback = pendingNonFallback || !slot.fallback;
        continue;
      }
      if (!slot.latency) continue;
      if (!best) {
        best = i;
        continue;
      }
      const auto& current = state.slots[*best];
      double weighted = *slot.latency * slot.weight;
      double bestWeighted = *current.latency * current.weight;
      if (std::make_pair(slot.fallback, weighted) < std::make_pair(current.fallback, bestWeighted)) best = i;
    }
    // 2. Nothing pending: decided. Pending but nothing reachable yet: wait.
    if (!anyPending) break;
    if (!best) {
      state.changed.wait(lock);
      continue;
    }
    const auto& top = state.slots[*best];
    // 3. A fallback leads while a non-fallback may still answer: wait.
    if (top.fallback && pendingNonFallback) {
      state.changed.wait(lock);
      continue;
    }
    // 4.-5. Only pending candidates of the leader's class count; while the
    // leader is over the threshold, queued ones may still beat it.
    const double bestWeighted = *top.latency * top.weight;
    bool countedQueued = false;
    std::optional<Clock::time_point> lastDeadline;
    for (const auto& slot : state.slots) {
      if (slot.finished || slot.fallback != top.fallback) continue;
      if (!slot.started) {
        countedQueued = true;
        continue;
      }
      // 6. A running probe cannot win once it has run for bestWeighted / weight.
      auto deadline =
          slot.startedAt + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double, std::milli>(bestWeighted / slot.weight));
      if (!lastDeadline || deadline > *lastDeadline) lastDeadline = deadline;
    }
    if (bestWeighted > threshold_ && countedQueued) {
      state.changed.wait(lock);
      continue;
    }
    if (!lastDeadline || *lastDeadline <= Clock::now()) break;
    state.changed.wait_until(lock, *lastDeadline);
  }
  state.decided = true;  // queued probes never start; running ones are abandoned
  state.queue.clear();

  std::exception_ptr error;
  for (size_t i = 0; i < count; ++i) {
    const auto& slot = state.slots[i];
    if (!slot.finished) continue;
    candidates_[i]->latency = slot.latency;
    if (slot.error && !error) error = slot.error;
  }
  lock.unlock();
  if (error) std::rethrow_exception(error);
  if (!best) throw core::ConnectionError(NONE_REACHABLE);

  const auto& winner = candidates_[*best];
  const auto& slot = state.slots[*best];  // finished: no probe writes it any more
  log().info("Tunnel race winner: {} ({:.1f}ms, weighted {:.1f}ms)", winner->domain, *slot.latency,
             *slot.latency * slot.weight);
  return winner;
}

std::shared_ptr<TunnelCandidate> getLowLatencyTunnel(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
                                                     double thresholdMs,
                                                     const std::optional<util::ProxyConfig>& proxy) {
  if (candidates.empty()) throw core::ConnectionError("No tunnel candidates were provided.");
  return getLowLatencyTunnel(std::move(candidates), thresholdMs, dialerForProxy(proxy));
}

std::shared_ptr<TunnelCandidate> getLowLatencyTunnel(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
                                                     double thresholdMs,
                                                     std::shared_ptr<const TunnelDialer> dialer) {
  if (candidates.empty()) throw core::ConnectionError("No tunnel candidates were provided.");
  return TunnelRace(std::move(candidates), std::move(dialer), thresholdMs).run();
}

}  // namespace ovd::tunnel
