// Network policy: how direct peer-to-peer connections may be made in one
// reachable network context, and per-thread overrides of it.
//
// An override is visible only to the thread that activated it and to threads
// that were handed a copy of its context (captureOverrideContext +
// ScopedOverrideContext) when they started. So a LAN share and an internet
// download in one process never see each other's policy.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/value.h"

namespace ovd::config {

struct NetworkPolicy {
  // Absent fields mean "no override".
  std::optional<core::Array> iceServerEntries;  // ICE server maps: {"urls": ..., ...}
  std::optional<bool> portMappingEnabled;
  std::optional<std::vector<std::string>> directConnectionHosts;

  // A network that needs no NAT traversal: no ICE servers (empty, not
  // absent), no port mapping, and the given hosts.
  static NetworkPolicy createDirect(std::optional<std::vector<std::string>> directConnectionHosts = std::nullopt);
};

struct OverrideError : std::logic_error {
  using std::logic_error::logic_error;
};

// The override stacks of the current thread, copyable into another thread.
using OverrideContext = std::unordered_map<const void*, std::any>;
OverrideContext captureOverrideContext();

// Installs a captured context in the current thread for its lifetime.
class ScopedOverrideContext {
 public:
  explicit ScopedOverrideContext(OverrideContext context);
  ~ScopedOverrideContext();
  ScopedOverrideContext(const ScopedOverrideContext&) = delete;
  ScopedOverrideContext& operator=(const ScopedOverrideContext&) = delete;

 private:
  OverrideContext saved_;
};

namespace detail {
OverrideContext& threadContext();
}

// A stack of override records for one setting, per thread.
template <class T>
class RuntimeSettingOverrideStack {
 public:
  struct Entry {
    T value;
  };
  using Record = std::shared_ptr<const Entry>;

  explicit RuntimeSettingOverrideStack(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  Record override(T value) {
    auto record = std::make_shared<const Entry>(Entry{std::move(value)});
    local().push_back(record);
    return record;
  }

  // Removes the record wherever it sits in this thread's stack.
  void remove(const Record& record) {
    auto& stack = local();
    for (auto it = stack.begin(); it != stack.end(); ++it) {
      if (*it == record) {
        stack.erase(it);
        return;
      }
    }
    throw OverrideError("Runtime setting override is not active in this context");
  }

  const T* top() const {
    auto& stack = local();
    return stack.empty() ? nullptr : &stack.back()->value;
  }
  T resolve(T defaultValue) const {
    const T* t = top();
    return t ? *t : std::move(defaultValue);
  }

 private:
  std::vector<Record>& local() const {
    auto& slot = detail::threadContext()[this];
    if (!slot.has_value()) slot = std::vector<Record>{};
    return std::any_cast<std::vector<Record>&>(slot);
  }
  std::string name_;
};

}  // namespace ovd::config
