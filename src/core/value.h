// Dynamic values: event payloads, interceptor contexts, records on their way
// to and from JSON.
//
// A Value is null, a bool, an integer, a floating-point number, a string, an
// array, an object (string keys in insertion order) or an opaque reference to
// a C++ object (a pointer or shared_ptr that observers retrieve with ref<T>()).
// Arrays and objects are shared and immutable once wrapped in a Value, so
// copying a Value is cheap.
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovd::core {

class Object;
class Value;
using Array = std::vector<Value>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<int64_t>(i)) {}
  Value(long i) : data_(static_cast<int64_t>(i)) {}
  Value(long long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : data_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  // An opaque reference to a C++ object; `ref<T>()` gives it back.
  template <class T>
  static Value reference(T* object) {
    Value v;
    v.data_ = std::any(object);
    return v;
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
  bool isBool() const { return std::holds_alternative<bool>(data_); }
  bool isInt() const { return std::holds_alternative<int64_t>(data_); }
  bool isDouble() const { return std::holds_alternative<double>(data_); }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return std::holds_alternative<std::string>(data_); }
  bool isArray() const { return std::holds_alternative<std::shared_ptr<const Array>>(data_); }
  bool isObject() const { return std::holds_alternative<std::shared_ptr<const Object>>(data_); }
  bool isReference() const { return std::holds_alternative<std::any>(data_); }

  // Typed access; throws std::bad_variant_access on a kind mismatch
  // (asDouble also accepts integers).
  bool asBool() const { return std::get<bool>(data_); }
  int64_t asInt() const { return std::get<int64_t>(data_); }
  double asDouble() const;
  const std::string& asString() const { return std::get<std::string>(data_); }
  const Array& asArray() const { return *std::get<std::shared_ptr<const Array>>(data_); }
  const Object& asObject() const { return *std::get<std::shared_ptr<const Object>>(data_); }

  // The referenced object, or nullptr when this is not a reference to a T.
  template <class T>
  T* ref() const {
    if (auto* a = std::get_if<std::any>(&data_)) {
      if (auto* p = std::any_cast<T*>(a)) return *p;
    }
    return nullptr;
  }

  // Text for logs and messages: strings as they are, everything else as JSON.
  std::string toString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>, std::any>
      data_;
};

// String-keyed map that keeps insertion order (the order shows in JSON).
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Entry> entries);

  // Replaces the value of an existing key in place, or appends.
  Object& set(std::string key, Value value);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  // The value, or a null Value when the key is absent.
  const Value& get(std::string_view key) const;
  bool erase(std::string_view key);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;
};

// The named values an event carries.
using Payload = Object;

}  // namespace ovd::core
