/*
 * Keeps the facts every tunnel client shares behind one mutex: the tunnel thread records the relay
 * host, the assigned port and the last connect error through the protected setters while other
 * threads read them. Each getter returns a copy taken under the lock, so a caller never holds a
 * reference into the guarded fields.
 */
#include "tunnel/tunnel_client.h"

namespace ovd::tunnel {

std::optional<std::string> TunnelClient::remoteHost() const {
  std::lock_guard lock(mutex_);
  return remoteHost_;
}

std::optional<int> TunnelClient::remotePort() const {
  std::lock_guard lock(mutex_);
  return remotePort_;
}

std::optional<int> TunnelClient::requestedPort() const {
  std::lock_guard lock(mutex_);
  return requestedPort_;
}

void TunnelClient::setRequestedPort(std::optional<int> port) {
  std::lock_guard lock(mutex_);
  requestedPort_ = port;
}

std::exception_ptr TunnelClient::lastConnectError() const {
  std::lock_guard lock(mutex_);
  return lastConnectError_;
}

void TunnelClient::setRemoteHost(std::optional<std::string> host) {
  std::lock_guard lock(mutex_);
  remoteHost_ = std::move(host);
}

void TunnelClient::setRemotePort(std::optional<int> port) {
  std::lock_guard lock(mutex_);
  remotePort_ = port;
}

void TunnelClient::setLastConnectError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  lastConnectError_ = std::move(error);
}

}  // namespace ovd::tunnel
