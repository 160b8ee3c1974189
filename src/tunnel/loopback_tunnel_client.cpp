/*
 * Reports the share server's own loopback address as the tunnel. connect copies the requested port
 * into the remote port so getTunnelURL yields a URL. listen parks its callback on the stop event,
 * and shutdown sets that event, which clears running and calls listen's callback before shutdown's
 * own.
 */
#include "tunnel/loopback_tunnel_client.h"

#include "core/logging.h"
#include "tunnel/loop_event.h"

namespace ovd::tunnel {

LoopbackTunnelClient::LoopbackTunnelClient(int localPort)
    : localPort_(localPort), stopEvent_(std::make_unique<LoopEvent>()) {
  setRemoteHost("127.0.0.1");
  setRequestedPort(localPort);
}

LoopbackTunnelClient::~LoopbackTunnelClient() = default;

void LoopbackTunnelClient::connect(EventLoop&, ConnectCallback done) {
  setLastConnectError(nullptr);
  setRemotePort(requestedPort());
  core::getLogger("ovd.tunnel").info("Loopback tunnel ready => {}", getTunnelURL().value_or(""));
  done(true);
}

void LoopbackTunnelClient::listen(EventLoop&, DoneCallback done) {
  // Without this clear, a listen after an earlier shutdown would find the flag still set and end
  // at once.
  stopEvent_->clear();
  running_ = true;
  stopEvent_->wait([this, done = std::move(done)] {
    running_ = false;
    done();
  });
}

void LoopbackTunnelClient::stop() { running_ = false; }

void LoopbackTunnelClient::shutdown(EventLoop&, DoneCallback done) {
  stop();
  stopEvent_->set();
  done();
}

std::optional<std::string> LoopbackTunnelClient::getTunnelURL() const {
  std::optional<int> port = remotePort();
  if (!port) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(*port) + "/";
}

}  // namespace ovd::tunnel
