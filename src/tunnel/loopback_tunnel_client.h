// The loopback "tunnel": no networking at all. The share server itself is
// reachable on 127.0.0.1; the client only reports that address as the base
// URL, so that the whole share path runs on a machine without network.
#pragma once

#include <atomic>
#include <memory>

#include "tunnel/tunnel_client.h"

namespace ovd::tunnel {

class LoopEvent;

class LoopbackTunnelClient : public TunnelClient {
 public:
  // `localPort` is the port of the share server on 127.0.0.1.
  explicit LoopbackTunnelClient(int localPort);
  ~LoopbackTunnelClient() override;

  // Always succeeds: the remote port becomes the requested port (the local
  // one) and "Loopback tunnel ready => {url}" is logged.
  void connect(EventLoop& loop, ConnectCallback done) override;
  // Waits for shutdown().
  void listen(EventLoop& loop, DoneCallback done) override;
  void stop() override;
  void shutdown(EventLoop& loop, DoneCallback done) override;
  // "http://127.0.0.1:{port}/" once connected.
  std::optional<std::string> getTunnelURL() const override;

  int localPort() const { return localPort_; }
  bool running() const { return running_; }

 private:
  int localPort_;
  std::atomic<bool> running_{false};
  std::unique_ptr<LoopEvent> stopEvent_;  // loop thread only
};

}  // namespace ovd::tunnel
