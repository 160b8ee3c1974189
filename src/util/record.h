// Records that are stored or sent: one field table per record type drives
// the conversion to and from maps (JSON objects), so each record has a
// single source of truth for its fields.
//
// A record type R declares
//   static const util::FieldTable<R>& recordFields();
// built from member pointers with util::field(...). Values convert through
// ValueCodec: booleans, integers, floating point, text, paths, optional
// values (absent <-> null), lists, string-keyed maps, enumerations (as their
// member names in lower case; see EnumNames), time points (ISO 8601), nested
// records (as maps) and raw core::Value / core::Object.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/value.h"

namespace ovd::util {

// "contentName" -> "content_name": "_" before every capital letter that is
// not the first character, then everything in lower case.
std::string snakeCase(std::string_view name);

// Python's datetime.isoformat(): "2026-12-15T01:51:01" or, with a fraction,
// "2026-12-15T01:51:01.438000"; `utcOffset` appends "+00:00" for UTC times,
// otherwise the local time is written without a zone.
using TimePoint = std::chrono::system_clock::time_point;
std::string isoFormat(TimePoint t, bool utc = false);
// Parses what isoFormat writes (a trailing zone or "Z" is accepted and applied).
std::optional<TimePoint> parseIsoFormat(std::string_view text);

struct RecordError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Specialise for an enumeration: the member names in upper case, e.g.
//   template <> struct EnumNames<ShareStatus> {
//     static constexpr std::pair<ShareStatus, const char*> values[] = {{ShareStatus::ONLINE, "ONLINE"}, ...};
//   };
template <class E>
struct EnumNames;

template <class T, class = void>
struct ValueCodec;

template <class R>
concept Record = requires { R::recordFields(); };

template <class R>
struct Field {
  std::string name;
  std::function<core::Value(const R&, bool snakeKeys)> get;
  std::function<void(R&, const core::Value&)> set;
  bool serializable = true;
};

template <class R>
class FieldTable {
 public:
  FieldTable(std::initializer_list<Field<R>> fields) : fields_(fields) {}
  const std::vector<Field<R>>& fields() const { return fields_; }
  const Field<R>* find(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }

 private:
  std::vector<Field<R>> fields_;
};

// A field bound to a data member.
template <class R, class T>
Field<R> field(std::string name, T R::*member, bool serializable = true) {
  return Field<R>{std::move(name),
                  [member](const R& r, bool snake) { return ValueCodec<T>::encode(r.*member, snake); },
                  [member](R& r, const core::Value& v) { r.*member = ValueCodec<T>::decode(v); }, serializable};
}

namespace detail {
core::Value snakeKeysDeep(const core::Value& v);
}

// ----- codecs -----

template <>
struct ValueCodec<bool> {
  static core::Value encode(bool b, bool) { return b; }
  static bool decode(const core::Value& v) {
    if (v.isBool()) return v.asBool();
    if (v.isInt()) return v.asInt() != 0;
    throw RecordError("expected a boolean, got " + v.toString());
  }
};

template <class T>
struct ValueCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static core::Value encode(T i, bool) { return static_cast<int64_t>(i); }
  static T decode(const core::Value& v) {
    if (v.isInt()) return static_cast<T>(v.asInt());
    if (v.isDouble()) return static_cast<T>(v.asDouble());
    if (v.isString()) {
      try {
        size_t used = 0;
        long long n = std::stoll(v.asString(), &used);
        if (used == v.asString().size()) return static_cast<T>(n);
      } catch (const std::exception&) {
      }
    }
    throw RecordError("expected an integer, got " + v.toString());
  }
};

template <>
struct ValueCodec<double> {
  static core::Value encode(double d, bool) { return d; }
  static double decode(const core::Value& v) {
    if (v.isNumber()) return v.asDouble();
    throw RecordError("expected a number, got " + v.toString());
  }
};

template <>
struct ValueCodec<std::string> {
  static core::Value encode(const std::string& s, bool) { return s; }
  static std::string decode(const core::Value& v) {
    if (v.isString()) return v.asString();
    if (v.isNull()) throw RecordError("expected a text, got null");
    return v.toString();
  }
};

template <>
struct ValueCodec<std::filesystem::path> {
  static core::Value encode(const std::filesystem::path& p, bool) { return p.string(); }
  static std::filesystem::path decode(const core::Value& v) { return ValueCodec<std::string>::decode(v); }
};

template <>
struct ValueCodec<core::Value> {
  static core::Value encode(const core::Value& v, bool snake) { return snake ? detail::snakeKeysDeep(v) : v; }
  static core::Value decode(const core::Value& v) { return v; }
};

template <>
struct ValueCodec<core::Object> {
  static core::Value encode(const core::Object& o, bool snake) {
    return snake ? detail::snakeKeysDeep(core::Value(o)) : core::Value(o);
  }
  static core::Object decode(const core::Value& v) {
    if (v.isObject()) return v.asObject();
    if (v.isNull()) return {};
    throw RecordError("expected a map, got " + v.toString());
  }
};

template <>
struct ValueCodec<TimePoint> {
  static core::Value encode(TimePoint t, bool) { return isoFormat(t); }
  static TimePoint decode(const core::Value& v) {
    if (v.isString()) {
      if (auto t = parseIsoFormat(v.asString())) return *t;
    }
    throw RecordError("expected an ISO 8601 time, got " + v.toString());
  }
};

template <class T>
struct ValueCodec<std::optional<T>> {
  static core::Value encode(const std::optional<T>& o, bool snake) {
    return o ? ValueCodec<T>::encode(*o, snake) : core::Value();
  }
  static std::optional<T> decode(const core::Value& v) {
    if (v.isNull()) return std::nullopt;
    return ValueCodec<T>::decode(v);
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static core::Value encode(const std::vector<T>& list, bool snake) {
    core::Array a;
    a.reserve(list.size());
    for (const auto& e : list) a.push_back(ValueCodec<T>::encode(e, snake));
    return a;
  }
  static std::vector<T> decode(const core::Value& v) {
    if (!v.isArray()) throw RecordError("expected a list, got " + v.toString());
    std::vector<T> out;
    for (const auto& e : v.asArray()) out.push_back(ValueCodec<T>::decode(e));
    return out;
  }
};

template <class T>
struct ValueCodec<std::map<std::string, T>> {
  static core::Value encode(const std::map<std::string, T>& m, bool snake) {
    core::Object o;
    for (const auto& [k, e] : m) o.set(snake ? snakeCase(k) : k, ValueCodec<T>::encode(e, snake));
    return o;
  }
  static std::map<std::string, T> decode(const core::Value& v) {
    if (!v.isObject()) throw RecordError("expected a map, got " + v.toString());
    std::map<std::string, T> out;
    for (const auto& [k, e] : v.asObject()) out.emplace(k, ValueCodec<T>::decode(e));
    return out;
  }
};

template <class E>
struct ValueCodec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static core::Value encode(E e, bool) {
    for (const auto& [value, name] : EnumNames<E>::values) {
      if (value == e) return lower(name);
    }
    return static_cast<int64_t>(e);
  }
  // Accepts the member name in any case, or the member's integer value.
  static E decode(const core::Value& v) {
    for (const auto& [value, name] : EnumNames<E>::values) {
      if (v.isString() && lower(v.asString()) == lower(name)) return value;
      if (v.isInt() && v.asInt() == static_cast<int64_t>(value)) return value;
    }
    throw RecordError("unknown value " + v.toString());
  }

 private:
  static std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  }
};

template <Record R>
struct ValueCodec<R> {
  static core::Value encode(const R& r, bool snake);
  static R decode(const core::Value& v);
};

// ----- record operations -----

// One entry per serialisable field, in table order; with `snakeKeys` the
// keys (also of nested maps and records) are converted by snakeCase.
template <Record R>
core::Object toDict(const R& record, bool snakeKeys = false) {
  core::Object out;
  for (const auto& f : R::recordFields().fields()) {
    if (!f.serializable) continue;
    out.set(snakeKeys ? snakeCase(f.name) : f.name, f.get(record, snakeKeys));
  }
  return out;
}

// Applies the map's entries whose keys are field names on top of `record`.
// With `extraField`, that field (a core::Object) receives a copy of the map's
// own entry of that name extended with every entry that is not a field.
// A value of the wrong kind throws RecordError naming the field.
template <Record R>
void applyDict(R& record, const core::Object& data, const std::optional<std::string>& extraField = std::nullopt) {
  const auto& table = R::recordFields();
  core::Object extra;
  if (extraField) {
    if (const core::Value* own = data.find(*extraField); own && own->isObject()) extra = own->asObject();
  }
  for (const auto& [key, value] : data) {
    const Field<R>* f = table.find(key);
    if (f && (!extraField || key != *extraField)) {
      try {
        f->set(record, value);
      } catch (const std::exception& e) {
        throw RecordError("field '" + key + "': " + e.what());
      }
    } else if (extraField && key != *extraField) {
      extra.set(key, value);
    }
  }
  if (extraField) {
    if (const Field<R>* f = table.find(*extraField)) f->set(record, core::Value(extra));
  }
}

// A new record: defaults for every field not in the map, then the map's
// entries, then the overrides.
template <Record R>
R fromDict(const core::Object& data, const std::optional<std::string>& extraField = std::nullopt,
           const core::Object& overrides = {}) {
  R record{};
  applyDict(record, data, extraField);
  applyDict(record, overrides);
  return record;
}

// With `replace` the record takes over the whole state of a fresh record
// built from the map (defaults for everything missing); otherwise only the
// fields present in the map change.
template <Record R>
void updateFromDict(R& record, const core::Object& data, bool replace = true) {
  if (replace) {
    record = fromDict<R>(data);
  } else {
    applyDict(record, data);
  }
}

// Every field back to its default except the preserved ones.
template <Record R>
void resetRecord(R& record, const std::vector<std::string>& preserveFields = {}) {
  R fresh{};
  for (const auto& f : R::recordFields().fields()) {
    if (std::find(preserveFields.begin(), preserveFields.end(), f.name) != preserveFields.end()) continue;
    f.set(record, f.get(fresh, false));
  }
}

template <Record R>
core::Value ValueCodec<R>::encode(const R& r, bool snake) {
  return toDict(r, snake);
}

template <Record R>
R ValueCodec<R>::decode(const core::Value& v) {
  if (!v.isObject()) throw RecordError("expected a map, got " + v.toString());
  return fromDict<R>(v.asObject());
}

}  // namespace ovd::util
