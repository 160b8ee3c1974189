/*
 * Turns hub events into server-sent-event frames and runs one stream per request. handleEvents
 * claims a long-lived stream slot (not for HEAD), sends the event-stream header block, subscribes
 * a queue to the host's hub and writes a backlog: events replayed after Last-Event-ID, or the
 * host's initial events. It then pops the queue, writing a heartbeat comment each time the wait
 * runs out, and skips queued events the backlog already covered. The abort signal closes the queue
 * so a blocked pop returns; after the loop or a caught exception, the callback and subscription
 * are removed.
 */
#include "http/sse.h"

#include <algorithm>
#include <chrono>

#include "core/json.h"
#include "http/errors.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"

namespace ovd::http {

// The JSON is split at each '\n' into its own "data:" line. "a\nb" gives "a" (pos 2), then "b"
// (pos 4 > 3, stop). The do-while writes at least one line, even for empty JSON.
std::string formatSSEFrame(const Event& event, std::string_view eventName) {
  std::string json = core::dumpJSON(event.toValue());
  std::string frame;
  frame.reserve(json.size() + eventName.size() + 48);
  frame += "id: ";
  frame += std::to_string(event.seq);
  frame += "\nevent: ";
  frame += eventName;
  frame += '\n';
  size_t pos = 0;
  do {
    size_t nl = json.find('\n', pos);
    frame += "data: ";
    frame.append(json, pos, nl == std::string::npos ? std::string::npos : nl - pos);
    frame += '\n';
    pos = nl == std::string::npos ? json.size() + 1 : nl + 1;
  } while (pos <= json.size());
  frame += '\n';
  return frame;
}

const core::Logger& SSEMixin::sseLogger() const {
  // A function-local static: built once on first use, and its initialisation is thread-safe.
  static const core::Logger log = core::getLogger("ovd.http.sse");
  return log;
}

void SSEMixin::handleEvents(Request& request, Response& response) {
  // HEAD ends right after the header block, so it takes no stream slot.
  if (!response.isHead() && !response.enterLongLivedStream()) {
    util::HTTPHeaders retry;
    retry.add("Retry-After", "10");
    response.sendBytes("Too many event streams", "text/plain; charset=utf-8", &retry, 503);
    return;
  }
  response.setStatus(200);
  response.addHeader("Content-Type", "text/event-stream");
  response.addHeader("Cache-Control", "no-cache, no-transform");
  response.addHeader("X-Accel-Buffering", "no");
  response.beginBody(std::nullopt);
  if (response.isHead()) {
    response.end();
    return;
  }

  EventHub& hub = sseEventHub();
  SubscriberQueue queue = hub.subscribe();
  // Closing the queue on abort makes a blocked pop return empty with closed() true, so the loop
  // below ends.
  uint64_t abortToken = response.abortSignal().add([queue] { queue->close(); });
  const std::string name = sseEventName();
  const auto heartbeat =
      std::chrono::milliseconds(static_cast<int64_t>(std::max(0.001, sseHeartbeatTimeoutSeconds()) * 1000.0));
  try {
    // Sends the header block before any backlog, so the client sees 200 even when nothing has
    // happened yet.
    response.flush();
    // Events sent before the live loop; the queue may hold some of them
    // again when they were published after subscribe().
    int64_t replayedUpTo = 0;
    std::vector<EventPtr> backlog;
    if (auto lastEventId = request.header("Last-Event-ID")) {
      // A Last-Event-ID that is not an integer gives no backlog at all, not even the initial
      // events.
      if (auto last = parseInteger(*lastEventId)) backlog = hub.replayAfter(*last);
    } else {
      backlog = initialSSEEvents(request);
    }
    for (const auto& event : backlog) {
      response.write(formatSSEFrame(*event, name));
      replayedUpTo = std::max(replayedUpTo, event->seq);
    }
    for (;;) {
      auto event = queue->pop(heartbeat);
      if (!event) {
        if (queue->closed()) {
          if (queue->dropped()) sseLogger().info("SSE client fell behind; ending its stream");
          // The hub ended this subscription; closing the connection makes the client reconnect and
          // catch up.
          response.closeAfter();
          break;
        }
        response.write(": heartbeat\n\n");
        continue;
      }
      // Drops events the backlog already sent: with replayedUpTo 42, a queued 41 or 42 is skipped
      // and 43 is written.
      if ((*event)->seq <= replayedUpTo) continue;
      response.write(formatSSEFrame(**event, name));
    }
  } catch (const ClientDisconnected&) {
    sseLogger().debug("{}", sseDisconnectMessage());
    // The stream cannot be finished, so the answer is given up rather than ended.
    response.abandon();
  } catch (const std::exception& e) {
    sseLogger().error("{}: {}", sseErrorPrefix(), e.what());
    response.abandon();
  }
  // Removes the abort callback before the queue is unsubscribed.
  response.abortSignal().remove(abortToken);
  hub.unsubscribe(queue);
}

}  // namespace ovd::http
