// Small Asio helpers shared by the bore client and the relay of ovd-service:
// deadlines that close a socket, quiet closing, and one-way copying with
// half-close. Include only from .cpp files that already use Asio.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace ovd::tunnel::asio_streams {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline void closeQuietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Closes `socket` when `after` passes before the deadline is destroyed; a
// zero or negative time sets no deadline.
class Deadline {
 public:
  Deadline(tcp::socket& socket, std::chrono::steady_clock::duration after) : timer_(socket.get_executor()) {
    if (after <= std::chrono::steady_clock::duration::zero()) return;
    timer_.expires_after(after);
    timer_.async_wait([&socket, fired = fired_](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      closeQuietly(socket);
    });
  }
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
};

// Copies `from` to `to` until `from` ends or either side fails, then ends the
// sending half of `toSocket` (the socket under `to`), so the peer sees the end
// while the other direction goes on.
template <class From, class To>
asio::awaitable<void> copyOneWay(From& from, To& to, tcp::socket& toSocket, size_t bufferSize = 65536) {
  std::vector<char> buffer(bufferSize);
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (writeError) break;
    }
    if (readError) break;
  }
  boost::system::error_code ignored;
  toSocket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace ovd::tunnel::asio_streams
