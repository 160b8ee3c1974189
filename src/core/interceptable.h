// Interceptable operations.
//
// An Interceptable<R(Args...)> holds an operation (typically a factory that
// picks the class to instantiate) and the event keys attached to it. Each call
// goes through the attached keys from the last attached to the first: for
// each key it builds an InterceptContext, triggers the key's BEFORE phase with
// `sender` and `context`, runs the inner operation unless a BEFORE observer
// already put a result into the context, triggers the AFTER phase (whose
// observers may replace the result) and returns the context's result.
//
// attachOperation/detachOperation/originalOperation are the event service's
// attach, detach and original.
#pragma once

#include <algorithm>
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/event_service.h"

namespace ovd::core {

struct InterceptContext {
  std::string event;
  std::vector<std::any> args;            // the operation's arguments in order
  std::map<std::string, std::any> named;  // declared parameter names bound to their arguments
  std::any sender;                        // the object the operation belongs to, when any
  std::optional<std::any> returnValue;    // set by the operation or by an observer

  template <class T>
  T* arg(const std::string& name) {
    auto it = named.find(name);
    return it == named.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class R>
  R* result() {
    return returnValue ? std::any_cast<R>(&*returnValue) : nullptr;
  }
  template <class R>
  void setResult(R value) {
    returnValue = std::any(std::move(value));
  }
};

template <class Signature>
class Interceptable;

template <class R, class... Args>
class Interceptable<R(Args...)> {
 public:
  using Fn = std::function<R(Args...)>;

  Interceptable(std::string name, Fn fn, std::vector<std::string> parameterNames = {}, std::any sender = {})
      : name_(std::move(name)), fn_(std::move(fn)), params_(std::move(parameterNames)), sender_(std::move(sender)) {}

  R operator()(Args... args) const { return call(keys_.size(), args...); }

  const std::string& name() const { return name_; }
  bool isAttached() const { return !keys_.empty(); }
  const std::vector<std::string>& attachedKeys() const { return keys_; }
  const Fn& original() const { return fn_; }

  void attach(const std::string& key) {
    if (key == WILDCARD_EVENT) throw EventError("* attach is not supported.");
    if (!EventService::instance().isRegistered(key)) throw EventError("Event '" + key + "' is not registered yet!");
    keys_.push_back(key);
  }

  void detach(const std::string& key) {
    if (keys_.empty()) throw EventError("'" + name_ + "' is not an attached function.");
    auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) throw EventError("Event '" + key + "' is not attached to '" + name_ + "'.");
    keys_.erase(it);
  }

 private:
  R call(size_t depth, Args... args) const {
    if (depth == 0) return fn_(args...);
    InterceptContext ctx;
    ctx.event = keys_[depth - 1];
    ctx.args = {std::any(args)...};
    for (size_t i = 0; i < params_.size() && i < ctx.args.size(); ++i) ctx.named[params_[i]] = ctx.args[i];
    ctx.sender = sender_;
    Payload payload{{"sender", Value()}, {"context", Value::reference(&ctx)}};
    auto& events = EventService::instance();
    events.trigger(ctx.event, payload, EventTiming::BEFORE);
    if (!ctx.returnValue) {
      if constexpr (std::is_void_v<R>) {
        call(depth - 1, args...);
        ctx.returnValue = std::any();
      } else {
        ctx.returnValue = std::any(call(depth - 1, args...));
      }
    }
    events.trigger(ctx.event, payload, EventTiming::AFTER);
    if constexpr (!std::is_void_v<R>) return std::any_cast<R>(*ctx.returnValue);
  }

  std::string name_;
  Fn fn_;
  std::vector<std::string> params_;
  std::any sender_;
  std::vector<std::string> keys_;  // attach order; the last one is the outermost
};

template <class Signature>
void attachOperation(const std::string& key, Interceptable<Signature>& operation) {
  operation.attach(key);
}

template <class Signature>
void detachOperation(const std::string& key, Interceptable<Signature>& operation) {
  operation.detach(key);
}

template <class Signature>
const auto& originalOperation(const Interceptable<Signature>& operation) {
  return operation.original();
}

}  // namespace ovd::core
