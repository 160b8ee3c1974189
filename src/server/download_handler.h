// The handler of one connection of the share server. Each request is routed
// under its share identifier: the page, "/download" (planned by
// planTransfer, admitted under the share's download limit, read from the
// share's reader, sealed chunk by chunk for an encrypted share, hashed when
// it is the whole content), "/events", the static assets, and the endpoint
// views (verification, checksum, encryption, signalling, status, completion).
// HTTP basic authentication and the views' guards run before any route.
// Runs on its connection's thread; per-request state is never carried over
// to the next request of a kept-alive connection.
#pragma once

#include <memory>

namespace ovd::http {
class ConnectionHandler;
}

namespace ovd::server {

class MultiShareServer;

std::unique_ptr<http::ConnectionHandler> makeDownloadHandler(std::shared_ptr<MultiShareServer> server);

}  // namespace ovd::server
