// The event-loop TLS stream that TunnelDialer::openStream hands out. Only the
// sources of clients that do asynchronous relay I/O include this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

namespace ovd::tunnel {

// A TLS stream on one event loop. The context it was made with is kept
// alive with it. Use it from the loop's thread only.
struct TunnelTLSStream {
  TunnelTLSStream(boost::asio::io_context& loop, std::shared_ptr<boost::asio::ssl::context> ctx)
      : context(std::move(ctx)), stream(loop, *context) {}

  std::shared_ptr<boost::asio::ssl::context> context;  // declared first: outlives `stream`
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
};

}  // namespace ovd::tunnel
