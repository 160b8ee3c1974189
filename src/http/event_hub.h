// A replayable publish/subscribe hub for server-sent events.
//
// Every event gets the next sequence number of its hub. The hub keeps the
// last REPLAY_LOG_SIZE events so that a client reconnecting with the last
// number it saw gets what it missed. Subscribers each own a queue read by
// their connection's thread. A subscriber that falls more than
// MAX_SUBSCRIBER_BACKLOG events behind is dropped: its queue is closed and
// marked, its stream ends, and the client reconnects and catches up from
// the log (the backlog limit equals the log size, so nothing is lost when it
// reconnects in time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/value.h"

namespace ovd::http {

struct Event {
  int64_t seq = 0;
  std::string topic;
  std::string ts;  // UTC, ISO 8601 with zone: "2026-05-01T12:00:00.123456+00:00"
  core::Value payload;

  // {"seq", "topic", "ts", "payload"} in that order.
  core::Value toValue() const;
};
using EventPtr = std::shared_ptr<const Event>;

// One subscriber's queue. Thread-safe.
class EventQueue {
 public:
  // Waits up to `timeout` for the next event. Absent on time-out and once the
  // queue is closed (at once then).
  std::optional<EventPtr> pop(std::chrono::milliseconds timeout);
  // Adds an event in sequence order; false (and nothing added) when the queue
  // is closed or full. A full queue becomes closed and dropped.
  bool push(EventPtr event, size_t limit);
  // Wakes a waiting pop(); later pops return absent at once.
  void close();
  bool closed() const;
  // Whether the hub dropped this subscriber for falling behind.
  bool dropped() const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable ready_;
  std::deque<EventPtr> events_;
  bool closed_ = false;
  bool dropped_ = false;
};
using SubscriberQueue = std::shared_ptr<EventQueue>;

class EventHub {
 public:
  static constexpr size_t REPLAY_LOG_SIZE = 500;
  static constexpr size_t MAX_SUBSCRIBER_BACKLOG = REPLAY_LOG_SIZE;

  // Logs an event without sending it to subscribers.
  EventPtr record(std::string topic, core::Value payload);
  // Logs an event and puts it into every subscriber's queue (outside the
  // hub's lock). Subscribers over the backlog limit are dropped.
  EventPtr publish(std::string topic, core::Value payload);
  SubscriberQueue subscribe();
  // Removes the queue (a queue not subscribed is ignored); the queue itself
  // is left as it is.
  void unsubscribe(const SubscriberQueue& queue);
  // Logged events with a sequence number above `lastSeq`, oldest first.
  std::vector<EventPtr> replayAfter(int64_t lastSeq) const;

  size_t subscriberCount() const;
  // The last sequence number given out (0 before the first event).
  int64_t lastSequence() const;

 private:
  EventPtr append(std::string topic, core::Value payload);

  mutable std::mutex mutex_;  // guards the three fields below
  int64_t sequence_ = 0;
  std::set<SubscriberQueue> subscribers_;
  std::deque<EventPtr> log_;
};

}  // namespace ovd::http
