// Process-wide single instances.
//
// Each concrete class T derived from Singleton<T> has at most one instance.
// create(args...) constructs it on first use and returns the existing one on
// every later call (the arguments of later calls are ignored, as the one-time
// initialisation already ran). instance() returns the instance, constructing
// it without arguments when T allows lazy construction. Creation is guarded by
// one process-wide lock; reads after creation take no lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace ovd::core {

std::recursive_mutex& singletonLock();

template <class T>
class Singleton {
 public:
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  template <class... Args>
  static T& create(Args&&... args) {
    if (T* p = ptr().load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(singletonLock());
    if (T* p = ptr().load(std::memory_order_relaxed)) return *p;
    auto owned = std::unique_ptr<T>(new T(std::forward<Args>(args)...));
    T* raw = owned.get();
    storage() = std::move(owned);
    ptr().store(raw, std::memory_order_release);
    return *raw;
  }

  // The instance; lazily constructed unless T declares
  // `static constexpr bool kLazyConstruction = false;`, in which case
  // T::notCreatedError() is thrown before create() has run.
  static T& instance() {
    if (T* p = ptr().load(std::memory_order_acquire)) return *p;
    if constexpr (!lazy()) {
      throw std::logic_error(T::notCreatedError());
    } else {
      return create();
    }
  }

  static T* tryInstance() { return ptr().load(std::memory_order_acquire); }

  // Tests only: forget the instance so the next create() builds a fresh one.
  static void resetForTests() {
    std::lock_guard lock(singletonLock());
    ptr().store(nullptr, std::memory_order_release);
    storage().reset();
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;

 private:
  static constexpr bool lazy() {
    if constexpr (requires { T::kLazyConstruction; }) {
      return T::kLazyConstruction;
    } else {
      return true;
    }
  }
  static std::atomic<T*>& ptr() {
    static std::atomic<T*> p{nullptr};
    return p;
  }
  static std::unique_ptr<T>& storage() {
    static std::unique_ptr<T> s;
    return s;
  }
  friend std::default_delete<T>;
};

}  // namespace ovd::core
