/*
 * Out-of-line members of Value and Object: wrapping arrays and objects in shared immutable
 * storage, numeric conversion, equality by kind and content, and the linear-scan key operations
 * that keep Object in insertion order.
 */
#include "core/value.h"

#include "core/json.h"

namespace ovd::core {

Value::Value(Array a) : data_(std::make_shared<const Array>(std::move(a))) {}
Value::Value(Object o) : data_(std::make_shared<const Object>(std::move(o))) {}

double Value::asDouble() const {
  // Integers widen to double; any other kind reaches std::get, which throws
  // std::bad_variant_access.
  if (auto* i = std::get_if<int64_t>(&data_)) return static_cast<double>(*i);
  return std::get<double>(data_);
}

std::string Value::toString() const {
  if (isString()) return asString();
  return dumpJSON(*this);
}

bool operator==(const Value& a, const Value& b) {
  if (a.data_.index() != b.data_.index()) {
    // The kinds differ but both are numbers, so they are compared as doubles and Value(1) ==
    // Value(1.0) holds.
    if (a.isNumber() && b.isNumber()) return a.asDouble() == b.asDouble();
    return false;
  }
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Array>> ||
                             std::is_same_v<T, std::shared_ptr<const Object>>) {
          const auto& y = std::get<T>(b.data_);
          // Two values sharing the same storage are equal at once; otherwise the contents are
          // compared, Objects entry by entry in order, so {a,b} and {b,a} differ.
          return x == y || *x == *y;
        } else if constexpr (std::is_same_v<T, std::any>) {
          return false;  // opaque references never compare equal
        } else {
          return x == std::get<T>(b.data_);
        }
      },
      a.data_);
}

Object::Object(std::initializer_list<Entry> entries) {
  // A key repeated in the list keeps its first position and takes the last value.
  for (const auto& e : entries) set(e.first, e.second);
}

Object& Object::set(std::string key, Value value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Value* Object::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value& Object::get(std::string_view key) const {
  // Absent keys get a reference to this, so it must outlive every caller, which a function-local
  // static does.
  static const Value null;
  const Value* v = find(key);
  return v ? *v : null;
}

bool Object::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace ovd::core
