/*
 * A thread_local map serves as each thread's override context. ScopedOverrideContext swaps a
 * captured copy into it and restores the previous context on destruction.
 */
#include "config/network_policy.h"

namespace ovd::config {

NetworkPolicy NetworkPolicy::createDirect(std::optional<std::vector<std::string>> directConnectionHosts) {
  NetworkPolicy p;
  // The empty array, not nullopt, overrides any configured ICE servers.
  p.iceServerEntries = core::Array{};
  p.portMappingEnabled = false;
  p.directConnectionHosts = std::move(directConnectionHosts);
  return p;
}

namespace detail {
OverrideContext& threadContext() {
  thread_local OverrideContext context;
  return context;
}
}  // namespace detail

OverrideContext captureOverrideContext() { return detail::threadContext(); }

// The current context is saved before the captured one replaces it, so nested scopes unwind in
// reverse order.
ScopedOverrideContext::ScopedOverrideContext(OverrideContext context) : saved_(std::move(detail::threadContext())) {
  detail::threadContext() = std::move(context);
}

ScopedOverrideContext::~ScopedOverrideContext() { detail::threadContext() = std::move(saved_); }

}  // namespace ovd::config
