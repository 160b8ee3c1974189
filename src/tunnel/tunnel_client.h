// The contract every tunnel client meets, so that one thread driver
// (AsyncTunnelThread) runs all of them.
//
// The asynchronous operations run on the tunnel thread's own event loop: the
// driver calls them on the loop's thread and they report completion through
// a callback, which may be invoked on the loop's thread only (directly from
// inside the call or later). Each callback is invoked exactly once.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace ovd::tunnel {

// The event loop a tunnel client runs on. Kept opaque here; only the .cpp
// files of clients that do networking include Asio.
using EventLoop = boost::asio::io_context;

// Returns a fresh tunnel token for the relay; throws core::TunnelUnavailableError.
using TokenProvider = std::function<std::string()>;

class TunnelClient {
 public:
  using ConnectCallback = std::function<void(bool connected)>;
  using DoneCallback = std::function<void()>;

  virtual ~TunnelClient() = default;

  // Brings the tunnel up. Calls `done(true)` once getTunnelURL() is valid, or
  // `done(false)` with the cause left in lastConnectError(). Ordinary
  // failures never escape as exceptions.
  virtual void connect(EventLoop& loop, ConnectCallback done) = 0;
  // Serves until the tunnel's control channel ends or the client is shut
  // down; `done` means the tunnel went down.
  virtual void listen(EventLoop& loop, DoneCallback done) = 0;
  // Clears the running flag. Callable from any thread.
  virtual void stop() = 0;
  // Stops the client and closes every connection and task it owns; `done`
  // once all are closed. Idempotent; after it the client holds no object of
  // the loop, so the loop may be destroyed before the client.
  virtual void shutdown(EventLoop& loop, DoneCallback done) = 0;
  // The public base URL, or absent before a successful connect. Any thread.
  virtual std::optional<std::string> getTunnelURL() const = 0;

  // The relay host (or local host) named in error messages; absent while unknown.
  std::optional<std::string> remoteHost() const;
  // The port the relay assigned on the last connect; absent for clients without one.
  std::optional<int> remotePort() const;
  // The port to ask for on the next connect.
  std::optional<int> requestedPort() const;
  void setRequestedPort(std::optional<int> port);
  // The error of the last failed connect, or null.
  std::exception_ptr lastConnectError() const;

 protected:
  void setRemoteHost(std::optional<std::string> host);
  void setRemotePort(std::optional<int> port);
  void setLastConnectError(std::exception_ptr error);

 private:
  mutable std::mutex mutex_;  // guards the four fields below; they are read from other threads
  std::optional<std::string> remoteHost_;
  std::optional<int> remotePort_;
  std::optional<int> requestedPort_;
  std::exception_ptr lastConnectError_;
};

}  // namespace ovd::tunnel
