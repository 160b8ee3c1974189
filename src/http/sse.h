// Server-sent event streams over an EventHub.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"
#include "http/event_hub.h"

namespace ovd::http {

class Request;
class Response;

// One event as a frame: "id: {seq}", "event: {name}", the event's JSON
// (non-ASCII kept) as "data: {line}" lines, then an empty line; LF endings.
std::string formatSSEFrame(const Event& event, std::string_view eventName);

// The event stream of a host (a request handler).
class SSEMixin {
 public:
  virtual ~SSEMixin() = default;

  // Answers 200 with Content-Type "text/event-stream", Cache-Control
  // "no-cache, no-transform" and X-Accel-Buffering "no" (HEAD: nothing more),
  // then streams: with a Last-Event-ID header, every logged event after it
  // (nothing for a value that is not an integer); otherwise the host's
  // initial events; then each published event as it comes, and the comment
  // ": heartbeat" whenever nothing came for the heartbeat time. Ends when the
  // client leaves (logged at debug level), when the hub drops this subscriber
  // for falling behind (the client reconnects and catches up), or when the
  // server aborts the connection. The subscription is always removed.
  void handleEvents(Request& request, Response& response);

 protected:
  virtual EventHub& sseEventHub() = 0;
  // Events sent first to a client without Last-Event-ID (default none).
  virtual std::vector<EventPtr> initialSSEEvents(const Request&) { return {}; }
  virtual std::string sseEventName() const { return "ovd"; }
  virtual double sseHeartbeatTimeoutSeconds() const { return 15; }
  virtual const core::Logger& sseLogger() const;
  virtual std::string sseDisconnectMessage() const { return "Client disconnected from SSE event channel"; }
  virtual std::string sseErrorPrefix() const { return "Event channel error"; }
};

}  // namespace ovd::http
