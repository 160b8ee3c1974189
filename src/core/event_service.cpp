/*
 * Implements the process-wide event bus and the catalogue events that relay into it. EventService
 * keeps, per key, a BEFORE and an AFTER observer list under one mutex. trigger copies a list under
 * that lock and calls the copy unlocked, first for the key and then for the wildcard. An Event
 * with sources owns a relay observer that re-triggers its own key through the singleton.
 * registerEventClass must run before any catalogue event is subscribed or triggered, because
 * subscribing to an unregistered key throws.
 */
#include "core/event_service.h"

#include <algorithm>
#include <cctype>

#include "core/logging.h"

namespace ovd::core {

EventTiming parseEventTiming(std::string_view timing) {
  std::string upper(timing);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "BEFORE") return EventTiming::BEFORE;
  if (upper == "AFTER") return EventTiming::AFTER;
  throw std::invalid_argument("Invalid timing value: '" + std::string(timing) +
                              "'. Must be 'BEFORE' or 'AFTER'.");
}

std::string_view eventTimingName(EventTiming timing) {
  return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER";
}

Observer makeObserver(ObserverFn fn) { return std::make_shared<const ObserverFn>(std::move(fn)); }

// The wildcard key exists from construction, so subscribe("*") never throws EventError.
EventService::EventService() { lists_.emplace(std::string(WILDCARD_EVENT), Lists{}); }

bool EventService::registerEvent(const std::string& key) {
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so registering a key twice keeps its observers.
  return lists_.emplace(key, Lists{}).second;
}

bool EventService::unregisterEvent(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Erasing drops every observer of the key, including relays linked to it; Event::connectSources
  // restores those links.
  return lists_.erase(key) > 0;
}

bool EventService::isRegistered(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return lists_.count(key) > 0;
}

// Returns a copy so observers can be called without the lock and may change the lists meanwhile.
std::vector<Observer> EventService::snapshot(const std::string& key, EventTiming timing) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end()) return {};
  return timing == EventTiming::BEFORE ? it->second.before : it->second.after;
}

void EventService::trigger(const std::string& key, const Payload& payload,
                           std::optional<EventTiming> timing) const {
  // Returns before the wildcard pass too, so wildcard observers are never called for "*" itself.
  if (key == WILDCARD_EVENT) return;
  // Which events fire and in what order, for debugging hooks and observers.
  // Payloads are not logged: some carry paths and addresses.
  static const Logger eventLog = getLogger("ovd.events");
  // Interceptable triggers BEFORE and AFTER separately; logging only on AFTER or on a phase-less
  // trigger records each event once.
  if (eventLog.isEnabledFor(LogLevel::Debug) && (!timing || *timing == EventTiming::AFTER))
    eventLog.debug("{}", key);
  auto callPhases = [&](const std::string& listKey, const Payload& p) {
    for (EventTiming phase : {EventTiming::BEFORE, EventTiming::AFTER}) {
      if (timing && *timing != phase) continue;
      // Each phase takes its own snapshot, so an observer added during BEFORE already runs in the
      // AFTER phase of the same trigger.
      for (const auto& observer : snapshot(listKey, phase)) (*observer)(p);
    }
  };
  // An unregistered key yields empty snapshots here, but the wildcard pass below still runs.
  callPhases(key, payload);

  // eventName is set before the payload fields are copied in, so a payload field named eventName
  // replaces it.
  Payload wildcard;
  wildcard.set("eventName", key);
  for (const auto& [name, value] : payload) wildcard.set(name, value);
  callPhases(std::string(WILDCARD_EVENT), wildcard);
}

void EventService::subscribe(const std::string& key, const Observer& observer, EventTiming timing, int index) {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end()) throw EventError("You must register event '" + key + "' first.");
  auto& list = timing == EventTiming::BEFORE ? it->second.before : it->second.after;
  // Identity comparison of the shared pointers: a second subscribe of the same handle is a no-op.
  if (std::find(list.begin(), list.end(), observer) != list.end()) return;
  // With two observers, index 0 inserts at the front and index 5 appends.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    list.push_back(observer);
  } else {
    list.insert(list.begin() + index, observer);
  }
}

void EventService::unsubscribe(const std::string& key, const Observer& observer,
                               std::optional<EventTiming> timing) {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end()) return;
  // Removes every entry equal to the handle; subscribe's check keeps that to at most one.
  auto remove = [&](std::vector<Observer>& list) { std::erase(list, observer); };
  if (!timing || *timing == EventTiming::BEFORE) remove(it->second.before);
  if (!timing || *timing == EventTiming::AFTER) remove(it->second.after);
}

int EventService::find(const std::string& key, const Observer& observer, EventTiming timing) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(key);
  if (it == lists_.end()) return -1;
  const auto& list = timing == EventTiming::BEFORE ? it->second.before : it->second.after;
  auto pos = std::find(list.begin(), list.end(), observer);
  return pos == list.end() ? -1 : static_cast<int>(pos - list.begin());
}

size_t EventService::observerCount(const std::string& key, EventTiming timing) const {
  return snapshot(key, timing).size();
}

Event::Event(std::string attribute, std::string key, std::vector<std::string> sources,
             std::function<Payload(const Payload&)> normalize)
    : attribute_(std::move(attribute)),
      key_(std::move(key)),
      sources_(std::move(sources)),
      normalize_(std::move(normalize)) {
  // Only integrated events get a relay; for others relay_ stays null and connectSources subscribes
  // nothing.
  if (!sources_.empty()) {
    // The relay only captures copies, so it stays valid whatever happens to
    // this Event object.
    relay_ = makeObserver([key = key_, normalize = normalize_](const Payload& p) {
      // The relay triggers without a timing, so both phases of the integrated key and its wildcard
      // pass run inside the source's AFTER phase.
      EventService::instance().trigger(key, normalize ? normalize(p) : p);
    });
  }
}

void Event::subscribe(const Observer& observer, EventTiming timing, int index) const {
  EventService::instance().subscribe(key_, observer, timing, index);
}

void Event::unsubscribe(const Observer& observer, std::optional<EventTiming> timing) const {
  EventService::instance().unsubscribe(key_, observer, timing);
}

void Event::trigger(const Payload& payload, std::optional<EventTiming> timing) const {
  EventService::instance().trigger(key_, payload, timing);
}

void Event::connectSources() const {
  // Repeated calls add nothing because relay_ is the same handle each time and subscribe skips
  // duplicates.
  for (const auto& source : sources_) EventService::instance().subscribe(source, relay_, EventTiming::AFTER);
}

// Two passes: every key is registered before any link is made, so a source listed after its
// integrated event already exists when subscribe runs. An included event whose source was excluded
// makes subscribe throw EventError unless that key is registered elsewhere.
void registerEventClass(const std::vector<const Event*>& catalogue, const std::vector<std::string>& excludeNames) {
  auto& service = EventService::instance();
  for (const Event* e : catalogue) {
    if (std::find(excludeNames.begin(), excludeNames.end(), e->attribute()) != excludeNames.end()) continue;
    service.registerEvent(e->key());
  }
  for (const Event* e : catalogue) {
    if (std::find(excludeNames.begin(), excludeNames.end(), e->attribute()) != excludeNames.end()) continue;
    if (!e->sources().empty()) e->connectSources();
  }
}

}  // namespace ovd::core
