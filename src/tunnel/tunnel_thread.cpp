#include "tunnel/tunnel_thread.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "core/errors.h"
#include "core/logging.h"

namespace ovd::tunnel {

namespace asio = boost::asio;

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel");
  return logger;
}

}  // namespace

// ---- TunnelResultQueue ----

void TunnelResultQueue::put(TunnelResult result) {
  {
    std::lock_guard lock(mutex_);
    results_.push_back(std::move(result));
  }
  changed_.notify_all();
}

std::optional<TunnelResult> TunnelResultQueue::get(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !results_.empty(); })) return std::nullopt;
  TunnelResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

// ---- AsyncTunnelThread ----

struct AsyncTunnelThread::State {
  asio::io_context loop;  // first member: destroyed after everything that may refer to it
  std::shared_ptr<TunnelClient> client;
  std::shared_ptr<TunnelResultQueue> queue;
  std::atomic<bool> stopRequested{false};
  std::thread thread;  // owner's side only

  std::mutex mutex;  // guards the fields up to `error`
  std::thread::id threadId;
  std::condition_variable finishedChanged;
  bool started = false;
  bool loopRunning = false;  // kill() may carry work onto the loop only while true
  bool finished = false;
  std::exception_ptr error;

  // Loop thread only.
  asio::steady_timer* sleepTimer = nullptr;  // the back-off wait in progress, cancelled by kill()
  bool announced = false;
};

namespace {

using State = AsyncTunnelThread::State;

// Turns a client operation that reports through a callback into something a
// coroutine can await. The callback may be invoked from inside `start` or
// later, exactly once; its result is delivered through the loop, so the
// coroutine always resumes from a fresh handler. An exception thrown by
// `start` is rethrown in the coroutine.
template <class... Args, class Start>
auto awaitCallback(asio::io_context& loop, Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Args...)>(
      [&loop, start = std::move(start)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        try {
          start([&loop, shared, fired](Args... args) {
            if (fired->exchange(true)) return;
            asio::post(loop, [shared, args...]() mutable { (*shared)(nullptr, args...); });
          });
        } catch (...) {
          if (fired->exchange(true)) return;
          asio::post(loop, [shared, e = std::current_exception()]() mutable { (*shared)(e, Args{}...); });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<bool> connectClient(State& s) {
  co_return co_await awaitCallback<bool>(
      s.loop, [&s](TunnelClient::ConnectCallback done) { s.client->connect(s.loop, std::move(done)); });
}

asio::awaitable<void> listenClient(State& s) {
  co_await awaitCallback<>(
      s.loop, [&s](TunnelClient::DoneCallback done) { s.client->listen(s.loop, std::move(done)); });
}

asio::awaitable<void> shutdownClient(State& s) {
  co_await awaitCallback<>(
      s.loop, [&s](TunnelClient::DoneCallback done) { s.client->shutdown(s.loop, std::move(done)); });
}

// Sleeps on the loop; kill() cuts the sleep short.
asio::awaitable<void> sleepFor(State& s, std::chrono::seconds delay) {
  if (s.stopRequested) co_return;
  asio::steady_timer timer(s.loop, delay);
  s.sleepTimer = &timer;
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  s.sleepTimer = nullptr;
}

std::chrono::seconds nextDelay(std::chrono::seconds delay) {
  return std::min(delay * 2, AsyncTunnelThread::MAX_RETRY_DELAY);
}

[[noreturn]] void failFirstConnect(State& s) {
  std::string message =
      "Failed to connect to tunnel server (" + s.client->remoteHost().value_or("unknown host") + ")";
  std::exception_ptr cause = s.client->lastConnectError();
  if (cause) message += ": " + core::describeError(cause);
  log().error("{}. Exiting.", message);
  if (cause) {
    try {
      std::rethrow_exception(cause);
    } catch (...) {
      std::throw_with_nested(core::TunnelUnavailableError(message));
    }
  }
  throw core::TunnelUnavailableError(message);
}

asio::awaitable<void> mainLoop(State& s) {
  std::chrono::seconds delay{1};
  std::optional<int> expectedPort;
  while (!s.stopRequested) {
    if (!co_await connectClient(s)) {
      if (s.stopRequested) break;  // the connect was cut short by kill(), not a failure
      if (!s.announced) failFirstConnect(s);
      log().warning("Tunnel control connection failed after initial success; retrying in {}s", delay.count());
      co_await sleepFor(s, delay);
      delay = nextDelay(delay);
      continue;
    }
    std::optional<std::string> url = s.client->getTunnelURL();
    std::optional<int> assigned = s.client->remotePort();
    if (s.announced && expectedPort && assigned && *assigned != *expectedPort) {
      // Links already handed out carry the port: a tunnel on another one is useless.
      log().warning("Tunnel reconnected with unexpected port {} (expected {}); keeping retry loop active",
                    *assigned, *expectedPort);
      s.client->stop();
      co_await shutdownClient(s);
      co_await sleepFor(s, delay);
      delay = nextDelay(delay);
      continue;
    }
    if (assigned) {
      expectedPort = assigned;
      s.client->setRequestedPort(assigned);
    }
    if (!s.announced) {
      s.announced = true;
      s.queue->put(TunnelResult{true, url});
    } else {
      log().warning("Tunnel listener ended unexpectedly; reconnected to {}", url.value_or(""));
    }
    delay = std::chrono::seconds{1};
    // Checked right before listening: a shutdown that already ran would
    // otherwise leave listen() waiting for a stop that never comes again.
    if (s.stopRequested) break;
    co_await listenClient(s);
    if (s.stopRequested) break;
    log().warning("Tunnel listen loop ended unexpectedly; attempting to reconnect");
  }
}

asio::awaitable<void> threadMain(std::shared_ptr<State> s) {
  std::exception_ptr error;
  try {
    co_await mainLoop(*s);
  } catch (...) {
    error = std::current_exception();
  }
  // Whatever ended the loop, close everything the client owns while the loop
  // can still run its handlers.
  try {
    s->client->stop();
    co_await shutdownClient(*s);
  } catch (const std::exception& e) {
    log().debug("Tunnel client shutdown failed: {}", e.what());
  }
  if (error) std::rethrow_exception(error);
}

// Runs the loop until it has no work left; an exception escaping a handler is
// logged and recorded, and the loop goes on.
void drainLoop(State& s, std::exception_ptr& error) {
  for (;;) {
    try {
      s.loop.run();
      return;
    } catch (const std::exception& e) {
      log().error("Unexpected error in tunnel event loop: {}", e.what());
      if (!error) error = std::current_exception();
    }
  }
}

void threadBody(const std::shared_ptr<State>& s) {
  std::exception_ptr error;
  asio::co_spawn(s->loop, threadMain(s), [&error](std::exception_ptr e) {
    if (e && !error) error = e;
  });
  drainLoop(*s, error);
  {
    std::lock_guard lock(s->mutex);
    s->loopRunning = false;
  }
  // Work that kill() posted just before the flag went down.
  s->loop.restart();
  drainLoop(*s, error);
  if (error) {
    log().debug("Tunnel thread ended with error: {}", core::describeError(error));
    s->stopRequested = true;
    try {
      s->client->stop();
    } catch (...) {
    }
  }
  {
    std::lock_guard lock(s->mutex);
    s->error = error;
  }
  if (error || !s->announced) s->queue->put(TunnelResult{false, std::nullopt});
  {
    std::lock_guard lock(s->mutex);
    s->finished = true;
  }
  s->finishedChanged.notify_all();
}

}  // namespace

AsyncTunnelThread::AsyncTunnelThread(std::shared_ptr<TunnelClient> client,
                                     std::shared_ptr<TunnelResultQueue> queue)
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->queue = std::move(queue);
}

AsyncTunnelThread::~AsyncTunnelThread() {
  kill();
  bool finished;
  {
    std::lock_guard lock(state_->mutex);
    finished = state_->finished;
  }
  if (!state_->thread.joinable()) return;
  if (finished) {
    state_->thread.join();
  } else {
    // The running thread holds its own reference to the state.
    state_->thread.detach();
  }
}

void AsyncTunnelThread::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw std::logic_error("Tunnel thread already started");
    state_->started = true;
    state_->loopRunning = true;
  }
  auto s = state_;
  s->thread = std::thread([s] {
    try {
      threadBody(s);
    } catch (const std::exception& e) {
      log().error("Tunnel thread failed: {}", e.what());
    }
  });
  std::lock_guard lock(s->mutex);
  s->threadId = s->thread.get_id();
}

void AsyncTunnelThread::kill() {
  auto s = state_;
  s->stopRequested = true;
  try {
    s->client->stop();
  } catch (const std::exception& e) {
    log().debug("Error stopping tunnel client: {}", e.what());
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto finish = [done, fired] {
    if (!fired->exchange(true)) done->set_value();
  };
  std::future<void> future = done->get_future();
  bool onLoopThread;
  {
    std::lock_guard lock(s->mutex);
    if (!s->loopRunning) return;
    onLoopThread = std::this_thread::get_id() == s->threadId;
    asio::post(s->loop, [s, finish] {
      if (s->sleepTimer) s->sleepTimer->cancel();
      try {
        s->client->shutdown(s->loop, finish);
      } catch (const std::exception& e) {
        log().debug("Tunnel client shutdown failed: {}", e.what());
        finish();
      }
    });
  }
  if (onLoopThread) return;  // the loop cannot run while we wait
  if (future.wait_for(SHUTDOWN_WAIT) != std::future_status::ready) {
    log().debug("Tunnel client shutdown did not finish within {} seconds", SHUTDOWN_WAIT.count());
  }
}

bool AsyncTunnelThread::join(std::chrono::milliseconds timeout) {
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->started) return true;
    finished = state_->finishedChanged.wait_for(lock, timeout, [this] { return state_->finished; });
  }
  if (finished && state_->thread.joinable() && std::this_thread::get_id() != state_->thread.get_id()) {
    state_->thread.join();
  }
  return finished;
}

bool AsyncTunnelThread::isAlive() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->finished;
}

std::exception_ptr AsyncTunnelThread::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

}  // namespace ovd::tunnel
