// The named-event bus.
//
// Every event key ("/share/create") has two observer lists, one for the BEFORE
// phase and one for the AFTER phase. trigger() calls the observers of the key
// and then those of the wildcard "*" (which receive the key as `eventName`).
// Observers run on the triggering thread, in list order, without any lock held;
// an exception thrown by an observer propagates to the code that triggered.
// Observer lists are copied under a lock before the calls, so observers may
// subscribe or unsubscribe while an event is being delivered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/singleton.h"
#include "core/value.h"

namespace ovd::core {

enum class EventTiming { BEFORE, AFTER };

// "BEFORE"/"AFTER" in any case; anything else throws std::invalid_argument
// "Invalid timing value: '{timing}'. Must be 'BEFORE' or 'AFTER'."
EventTiming parseEventTiming(std::string_view timing);
std::string_view eventTimingName(EventTiming timing);

using ObserverFn = std::function<void(const Payload&)>;
// Observers are compared by identity: keep the handle to unsubscribe later.
using Observer = std::shared_ptr<const ObserverFn>;
Observer makeObserver(ObserverFn fn);

// Programming errors of the event registry (unregistered key, bad attach).
struct EventError : std::logic_error {
  using std::logic_error::logic_error;
};

inline constexpr std::string_view WILDCARD_EVENT = "*";

class EventService : public Singleton<EventService> {
 public:
  // Creates the two empty lists; false when the key is already registered.
  bool registerEvent(const std::string& key);
  // Clears and forgets the key; false when it was not registered.
  bool unregisterEvent(const std::string& key);
  bool isRegistered(const std::string& key) const;

  // Calls the observers of `key` (BEFORE then AFTER, or only the given phase),
  // then the wildcard's observers of the same phases with `eventName` = key in
  // front of the payload (a payload field `eventName` wins). Triggering "*"
  // or an unregistered key's own lists does nothing.
  void trigger(const std::string& key, const Payload& payload = {},
               std::optional<EventTiming> timing = std::nullopt) const;

  // Throws EventError "You must register event '{key}' first." for an
  // unregistered key. An observer already in the list is not added twice;
  // index -1 appends, any other index inserts at that position.
  void subscribe(const std::string& key, const Observer& observer, EventTiming timing = EventTiming::AFTER,
                 int index = -1);
  // Removes from the given phase, or from both; unknown keys/observers are ignored.
  void unsubscribe(const std::string& key, const Observer& observer,
                   std::optional<EventTiming> timing = std::nullopt);
  // Position of the observer in that list, or -1.
  int find(const std::string& key, const Observer& observer, EventTiming timing = EventTiming::AFTER) const;
  // Number of observers in one phase (0 for an unregistered key).
  size_t observerCount(const std::string& key, EventTiming timing) const;

 private:
  friend class Singleton<EventService>;
  EventService();

  struct Lists {
    std::vector<Observer> before;
    std::vector<Observer> after;
  };
  std::vector<Observer> snapshot(const std::string& key, EventTiming timing) const;

  mutable std::mutex mutex_;  // guards lists_
  std::map<std::string, Lists, std::less<>> lists_;
};

// A declared event of the catalogue. An integrated event (non-empty
// `sources`) re-triggers under its own key whatever its sources deliver in
// their AFTER phase, passing the payload through `normalize` first.
class Event {
 public:
  Event(std::string attribute, std::string key, std::vector<std::string> sources = {},
        std::function<Payload(const Payload&)> normalize = nullptr);

  const std::string& attribute() const { return attribute_; }
  const std::string& key() const { return key_; }
  const std::vector<std::string>& sources() const { return sources_; }

  void subscribe(const Observer& observer, EventTiming timing = EventTiming::AFTER, int index = -1) const;
  void unsubscribe(const Observer& observer, std::optional<EventTiming> timing = std::nullopt) const;
  void trigger(const Payload& payload = {}, std::optional<EventTiming> timing = std::nullopt) const;

  // Subscribes the relay to each source's AFTER phase. Idempotent; restores
  // the links after observer lists were cleared.
  void connectSources() const;

  friend bool operator==(const Event& a, const Event& b) { return a.key_ == b.key_; }

 private:
  std::string attribute_;
  std::string key_;
  std::vector<std::string> sources_;
  std::function<Payload(const Payload&)> normalize_;
  Observer relay_;
};

// Registers every event of a catalogue except the excluded attribute names,
// then links every integrated event to its sources.
void registerEventClass(const std::vector<const Event*>& catalogue,
                        const std::vector<std::string>& excludeNames = {});

}  // namespace ovd::core
