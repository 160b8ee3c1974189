// The thread that keeps a tunnel client up, and the queue through which it
// reports the outcome of the first connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/tunnel_client.h"

namespace ovd::tunnel {

// The one message a tunnel thread posts: success with the base URL, or failure.
struct TunnelResult {
  bool success = false;
  std::optional<std::string> url;
};

// A thread-safe FIFO of results.
class TunnelResultQueue {
 public:
  void put(TunnelResult result);
  // The oldest result, waiting at most `timeout`; absent when none arrived.
  std::optional<TunnelResult> get(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;  // guards results_
  std::condition_variable changed_;
  std::deque<TunnelResult> results_;
};

// A background thread that runs one tunnel client. It never keeps the process
// alive: a thread that does not end when asked is detached when forgotten.
class TunnelThread {
 public:
  virtual ~TunnelThread() = default;
  // Starts the thread; called once.
  virtual void start() = 0;
  // Asks the thread to end and its client to close everything; returns
  // without waiting for the thread itself. Any thread; idempotent.
  virtual void kill() = 0;
  // Waits at most `timeout` for the thread to end; true when it has ended.
  virtual bool join(std::chrono::milliseconds timeout) = 0;
  virtual bool isAlive() const = 0;
  // The error that ended the thread, or null.
  virtual std::exception_ptr error() const = 0;
};

// Runs a TunnelClient on an event loop of its own, created with the thread:
// connects, posts exactly one TunnelResult (true and the base URL after the
// first successful connect, false when the thread ends before that), then
// keeps the tunnel up through reconnects with a back-off of 1, 2, 4... up to
// 30 seconds, until killed. After the first announcement failures never end
// the thread; before it, one failed connect ends it with
// core::TunnelUnavailableError "Failed to connect to tunnel server ({host})[: {cause}]",
// the client's error nested as its cause.
class AsyncTunnelThread : public TunnelThread {
 public:
  AsyncTunnelThread(std::shared_ptr<TunnelClient> client, std::shared_ptr<TunnelResultQueue> queue);
  // Kills the thread and detaches it when it is still running.
  ~AsyncTunnelThread() override;
  AsyncTunnelThread(const AsyncTunnelThread&) = delete;
  AsyncTunnelThread& operator=(const AsyncTunnelThread&) = delete;

  void start() override;
  // Sets the stop flag, stops the client and, while the loop runs, carries
  // the client's shutdown onto the loop and waits at most 2 seconds for it.
  void kill() override;
  bool join(std::chrono::milliseconds timeout) override;
  bool isAlive() const override;
  std::exception_ptr error() const override;

  // How long kill() waits for the client's shutdown on the loop.
  static constexpr std::chrono::seconds SHUTDOWN_WAIT{2};
  // Back-off between reconnects: starts at 1 second, doubles, capped here.
  static constexpr std::chrono::seconds MAX_RETRY_DELAY{30};

  struct State;  // shared with the running thread, which may outlive this object

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovd::tunnel
