/*
 * Converts between JSON text and Value through nlohmann's ordered_json, so object keys keep their
 * input order in both directions. parseJSON first runs the linear depth scan, then parses and
 * converts recursively with fromJson. dumpJSON converts with toJson and serializes. Parser
 * exceptions surface as JSONError.
 */
#include "core/json.h"

#include <nlohmann/json.hpp>

namespace ovd::core {
namespace {

using Json = nlohmann::ordered_json;

Value fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // Unsigned values above INT64_MAX, such as 2^64-1, do not fit Value's signed integer and
      // become a double, which drops their low digits.
      if (u > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
      return Value(static_cast<int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get<std::string>());
    case Json::value_t::array: {
      Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(fromJson(e));
      return Value(std::move(a));
    }
    case Json::value_t::object: {
      Object o;
      for (const auto& [k, v] : j.items()) o.set(k, fromJson(v));
      return Value(std::move(o));
    }
    // The remaining JSON types, such as binary or discarded values, become null.
    default: return Value();
  }
}

Json toJson(const Value& v) {
  if (v.isBool()) return v.asBool();
  if (v.isInt()) return v.asInt();
  if (v.isDouble()) return v.asDouble();
  if (v.isString()) return v.asString();
  if (v.isArray()) {
    Json a = Json::array();
    for (const auto& e : v.asArray()) a.push_back(toJson(e));
    return a;
  }
  if (v.isObject()) {
    Json o = Json::object();
    for (const auto& [k, e] : v.asObject()) o[k] = toJson(e);
    return o;
  }
  // Null, and any other kind of Value, falls through to JSON null.
  return nullptr;
}

}  // namespace

void checkJSONDepth(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) throw JSONError("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
        break;
      case ']':
      case '}':
        // The guard keeps stray closing brackets from wrapping the unsigned counter, so "][" stays
        // at 0. With maxDepth 1, "[[" throws at the second bracket.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
}

Value parseJSON(std::string_view text) {
  // The scan runs first, so deeply nested input is refused before the recursive parser and
  // fromJson ever see it.
  checkJSONDepth(text);
  try {
    return fromJson(Json::parse(text));
  } catch (const Json::exception& e) {
    throw JSONError(e.what());
  }
}

std::string dumpJSON(const Value& value, int indent) {
  // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing. Passing false for
  // ensure_ascii leaves non-ASCII text unescaped.
  return toJson(value).dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ovd::core
