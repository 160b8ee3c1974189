// The share server's feature endpoints as views: each view mounts its own
// routes on the request handler, may guard routes the handler keeps for
// itself, and may add keys to the download page's template context. A view
// hands its decisions to a controller that sees only the share session and
// returns an HTTPResult, so the decisions are testable without sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "http/routes.h"
#include "http/url.h"
#include "share/server_session.h"

namespace ovd::http {
class Request;
class Response;
}  // namespace ovd::http

namespace ovd::server {

class MultiShareServer;

// A pending answer.
struct HTTPResult {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Absent: no Content-type header.
  std::optional<std::string> contentType = std::string("text/plain; charset=utf-8");
};

// Decisions over one share session.
class BaseController {
 public:
  explicit BaseController(std::shared_ptr<share::ServerSession> session) : session_(std::move(session)) {}
  virtual ~BaseController() = default;

  // UTF-8 JSON, "application/json; charset=utf-8".
  static HTTPResult jsonResult(const core::Value& data, int status = 200,
                               std::vector<std::pair<std::string, std::string>> headers = {});
  // `body` as "text/plain; charset=utf-8".
  static HTTPResult textResult(int status, std::string body);
  static HTTPResult noContentResult();
  // Logs `message` at debug level; 404 with body "404" as text/html.
  static HTTPResult notFoundResult(const std::string& message);
  virtual core::Object getTemplateContext() const { return {}; }

 protected:
  std::shared_ptr<share::ServerSession> session_;
};

// What views see of the request handler that serves the current request.
class ViewHost {
 public:
  virtual ~ViewHost() = default;
  virtual const http::Request& currentRequest() const = 0;
  // The session of the current request (never null inside a view route).
  virtual std::shared_ptr<share::ServerSession> currentSession() const = 0;
  virtual MultiShareServer& shareServer() const = 0;
  // {"userAgent", "domain"} of the current request ("Unknown" when missing).
  virtual core::Object clientInfo() const = 0;
  // The JSON body of the current POST request (an empty object without one).
  virtual const core::Value& jsonBody() const = 0;
  // The handler's own "Disabled by server policy" answer: a HEAD route
  // mapped to it marks its path as policy-controlled.
  virtual http::RouteHandler policyForbiddenHandler() = 0;
};

// Writes `result`: status line, Content-type when set, its headers,
// Content-Length and the body.
void sendHTTPResult(http::Response& response, const HTTPResult& result);

class BaseView {
 public:
  explicit BaseView(ViewHost& host) : host_(host) {}
  virtual ~BaseView() = default;
  // Registers the view's routes; called once per handler.
  virtual void mount(http::PathResolverMixin& routes) { (void)routes; }
  // A guard for routes the handler owns itself (e.g. "/download").
  virtual std::optional<HTTPResult> checkAccess(const std::string& path, const http::QueryParams& args) {
    (void)path;
    (void)args;
    return std::nullopt;
  }
  // Keys for the download page.
  virtual core::Object contributeTemplateContext(const http::QueryParams& args) {
    (void)args;
    return {};
  }

 protected:
  // A route whose answer a function of the current session decides.
  template <class F>
  http::RouteHandler route(F decide) {
    return [this, decide](http::Request&, http::Response& response, const http::RouteParams&) {
      sendHTTPResult(response, decide(host_.currentSession()));
    };
  }
  ViewHost& host_;
};

// The views in their order: recipient verification (recipient_auth_view.h), checksum, encryption,
// WebRTC, P2P, status, debug, download complete.
std::vector<std::unique_ptr<BaseView>> createViews(ViewHost& host);

// Keeps control characters out and the length bounded: text from browsers
// that reaches the console and log files.
std::string sanitizeClientText(std::string_view text, size_t maxLength = 200);

// Counts one request of `kind` (e.g. "debug", "email-request") for a share
// session: true while at most `limit` of them arrived in the current
// `window`. Thread-safe; the counts live for the whole process.
bool allowReport(const std::string& kind, const std::string& sessionId, size_t limit = 60,
                 std::chrono::steady_clock::duration window = std::chrono::minutes(1));

// 429 "Too many failed attempts. Try again in 5 minutes." with Retry-After:
// 300, the answer of every verification kind while it is locked.
HTTPResult lockedResult();

}  // namespace ovd::server
