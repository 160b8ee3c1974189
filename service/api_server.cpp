#include "service/api_server.h"

#include "core/logging.h"
#include "core/value.h"
#include "core/version.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"

namespace ovd::service {
namespace {
core::Logger log() { return core::getLogger("ovd.service.api"); }
}  // namespace

APIServer::APIServer(const ServiceConfig& config, std::shared_ptr<TokenStore> tokens)
    : config_(config), tokens_(std::move(tokens)) {
  http::ServerOptions options;
  options.host = config_.apiListen.host;
  options.port = config_.apiListen.port;
  options.threadName = "api-conn";
  options.accessLog = [](const http::AccessRecord& r) {
    log().info("{} \"{} {}\" {} {}", r.clientAddress, r.method, r.target, r.status, r.bodyBytes);
  };
  server_ = std::make_unique<http::HTTPServer>(options, [this](http::Request& rq, http::Response& rs) { handle(rq, rs); });
}

APIServer::~APIServer() { stop(); }

void APIServer::start() {
  thread_ = std::thread([this] { server_->serveForever(); });
}

void APIServer::stop() {
  if (!server_) return;
  server_->shutdown();
  if (thread_.joinable()) thread_.join();
  server_->close();
}

uint16_t APIServer::port() const { return server_->port(); }

void APIServer::handle(http::Request& request, http::Response& response) {
  if (request.method() != "GET" && !request.isHead()) {
    response.sendJSON(405, core::Object{{"message", "Method not allowed"}});
    return;
  }
  const std::string& path = request.path();
  if (path == "/version" || path == "/version/") {
    response.sendJSON(200, core::Object{{"version", core::publicVersion()}, {"minimum", config_.minimumVersion}});
  } else if (path == "/api/tunnels" || path == "/api/tunnels/") {
    // Only bore relays exist here; a client that asks for other types only gets none.
    std::string types = "bore";
    if (auto it = request.query().find("types"); it != request.query().end() && !it->second.empty())
      types = it->second.front();
    core::Array list;
    if (("," + types + ",").find(",bore,") != std::string::npos)
      list.push_back(core::Object{{"domain", config_.domain}, {"type", "bore"}});
    response.sendJSON(200, list);
  } else if (path == "/api/tunnel/token" || path == "/api/tunnel/token/") {
    response.sendJSON(200, core::Object{{"token", tokens_->issue()},
                                        {"expires_in", static_cast<int64_t>(tokens_->lifetime().count())}});
  } else {
    response.sendJSON(404, core::Object{{"message", "Not found"}});
  }
}

}  // namespace ovd::service
