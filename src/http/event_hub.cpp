/*
 * Numbers events, keeps the newest in a replay log and fans each published one out to subscriber
 * queues. publish numbers and logs under the hub's lock, then pushes to a snapshot of the
 * subscribers outside it. A subscriber that falls behind loses its queue rather than single
 * events.
 */
#include "http/event_hub.h"

#include <algorithm>
#include <ctime>

namespace ovd::http {

namespace {

std::string utcTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds feed gmtime_r and the remainder becomes the six-digit fraction: 1500000
  // microseconds gives second 1 and ".500000".
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1000000));
  return out;
}

}  // namespace

core::Value Event::toValue() const {
  return core::Object{{"seq", seq}, {"topic", topic}, {"ts", ts}, {"payload", payload}};
}

std::optional<EventPtr> EventQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
  // Once closed, pop returns nothing even if events are still queued.
  if (closed_ || events_.empty()) return std::nullopt;
  EventPtr event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::push(EventPtr event, size_t limit) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A full queue is closed and emptied rather than skipping events, so its reader never sees a
    // gap. dropped_ tells this case apart from close().
    if (events_.size() >= limit) {
      closed_ = true;
      dropped_ = true;
      events_.clear();
    } else {
      // Two publishers may race between numbering and delivery; keep the
      // queue in sequence order all the same.
      auto pos = events_.end();
      while (pos != events_.begin() && (*std::prev(pos))->seq > event->seq) --pos;
      events_.insert(pos, std::move(event));
      ready_.notify_one();
      return true;
    }
  }
  // Wakes any waiting pop so it sees the queue closed.
  ready_.notify_all();
  return false;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

EventPtr EventHub::append(std::string topic, core::Value payload) {
  // Called with mutex_ held.
  auto event = std::make_shared<Event>();
  // Pre-increment gives each event the next number, so numbers rise through the log.
  event->seq = ++sequence_;
  event->topic = std::move(topic);
  event->ts = utcTimestamp();
  event->payload = std::move(payload);
  log_.push_back(event);
  while (log_.size() > REPLAY_LOG_SIZE) log_.pop_front();
  return event;
}

// Logs the event for replay without delivering it to current subscribers.
EventPtr EventHub::record(std::string topic, core::Value payload) {
  std::lock_guard lock(mutex_);
  return append(std::move(topic), std::move(payload));
}

EventPtr EventHub::publish(std::string topic, core::Value payload) {
  EventPtr event;
  std::vector<SubscriberQueue> targets;
  {
    std::lock_guard lock(mutex_);
    event = append(std::move(topic), std::move(payload));
    // Pushing outside the hub's lock keeps a subscriber's queue from blocking the hub.
    targets.assign(subscribers_.begin(), subscribers_.end());
  }
  std::vector<SubscriberQueue> fallenBehind;
  for (const auto& queue : targets) {
    // A queue its reader closed also refuses the push but is not marked dropped. Only overflowed
    // queues are removed here.
    if (!queue->push(event, MAX_SUBSCRIBER_BACKLOG) && queue->dropped()) fallenBehind.push_back(queue);
  }
  if (!fallenBehind.empty()) {
    std::lock_guard lock(mutex_);
    for (const auto& queue : fallenBehind) subscribers_.erase(queue);
  }
  return event;
}

SubscriberQueue EventHub::subscribe() {
  auto queue = std::make_shared<EventQueue>();
  std::lock_guard lock(mutex_);
  subscribers_.insert(queue);
  return queue;
}

void EventHub::unsubscribe(const SubscriberQueue& queue) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(queue);
}

std::vector<EventPtr> EventHub::replayAfter(int64_t lastSeq) const {
  std::lock_guard lock(mutex_);
  std::vector<EventPtr> out;
  for (const auto& event : log_) {
    // Events already trimmed from the replay log are simply absent, with nothing marking the gap.
    if (event->seq > lastSeq) out.push_back(event);
  }
  return out;
}

size_t EventHub::subscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

int64_t EventHub::lastSequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

}  // namespace ovd::http
