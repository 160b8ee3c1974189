// The latency race: probes relay candidates in parallel and picks the one
// with the lowest weighted latency, without waiting longer than needed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/tunnel_candidate.h"
#include "tunnel/tunnel_dialer.h"
#include "util/proxy.h"

namespace ovd::tunnel {

// One race over a list of candidates, through one dialer.
//
// Rank of a measured candidate: (fallback, latency x weight), where weight
// and fallback come from the dialer for the candidate's type; lower wins,
// the earlier candidate on a tie. At most MAX_PARALLEL_PROBES probes run at
// a time (non-fallback and lighter types first). The race ends as soon as
// no pending probe can beat the best measured candidate; it stops waiting
// for queued candidates once the best weighted latency is within the
// threshold. Probes still running then are abandoned and queued ones never
// start: they touch only the race's own shared state and the dialer (both
// kept alive by them), never the candidates.
class TunnelRace {
 public:
  static constexpr size_t MAX_PARALLEL_PROBES = 8;

  // `probePort` is the port every probe connects to (443 for relays).
  TunnelRace(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
             std::shared_ptr<const TunnelDialer> dialer, double thresholdMs = 60.0, int probePort = 443);
  ~TunnelRace();
  TunnelRace(const TunnelRace&) = delete;
  TunnelRace& operator=(const TunnelRace&) = delete;

  // Runs the race once, on the calling thread (probes on worker threads).
  // Sets `latency` of every candidate whose probe finished (absent when it
  // was unreachable) and returns the winner. Throws core::ConnectionError
  // "Cannot connect to any Ovidrop server." when none is reachable, and
  // rethrows the first error of a finished probe that was not a network error.
  std::shared_ptr<TunnelCandidate> run();

  struct State;

 private:
  std::vector<std::shared_ptr<TunnelCandidate>> candidates_;
  double threshold_;
  std::shared_ptr<State> state_;
};

// The race winner among `candidates` through the dialer for `proxy`.
// Throws core::ConnectionError "No tunnel candidates were provided." for an
// empty list and "Cannot connect to any Ovidrop server." when none is reachable.
std::shared_ptr<TunnelCandidate> getLowLatencyTunnel(
    std::vector<std::shared_ptr<TunnelCandidate>> candidates, double thresholdMs = 60.0,
    const std::optional<util::ProxyConfig>& proxy = std::nullopt);
// The same through a given dialer.
std::shared_ptr<TunnelCandidate> getLowLatencyTunnel(std::vector<std::shared_ptr<TunnelCandidate>> candidates,
                                                     double thresholdMs,
                                                     std::shared_ptr<const TunnelDialer> dialer);

}  // namespace ovd::tunnel
