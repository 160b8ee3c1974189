// JSON text <-> Value, with object key order kept.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace ovd::core {

struct JSONError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused: conversion and
// destruction of the parsed value recurse once per level, so the depth of
// outside input must stay bounded.
inline constexpr size_t MAX_JSON_DEPTH = 64;

// Throws JSONError when `text` opens more than `maxDepth` arrays or objects
// inside one another (brackets inside strings do not count). Linear, without
// recursion; says nothing about the rest of the syntax.
void checkJSONDepth(std::string_view text, size_t maxDepth = MAX_JSON_DEPTH);

// Throws JSONError with the parser's message on malformed input, and on
// nesting beyond MAX_JSON_DEPTH.
Value parseJSON(std::string_view text);
// indent < 0 gives the compact form. Opaque references are written as null.
std::string dumpJSON(const Value& value, int indent = -1);

}  // namespace ovd::core
