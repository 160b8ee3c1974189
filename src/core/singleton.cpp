/*
 * Lends every Singleton<T> one recursive lock, so constructors may create other singletons.
 */
#include "core/singleton.h"

namespace ovd::core {

std::recursive_mutex& singletonLock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace ovd::core
