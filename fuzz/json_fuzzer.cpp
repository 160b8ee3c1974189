// JSON text from outside (request bodies, service answers, relay frames,
// resume state): parsing never fails other than with JSONError, and a parsed
// value written out and parsed again is the same value with the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz/fuzz_check.h"

using namespace ovd::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = parseJSON(text);
  } catch (const JSONError&) {
    return 0;
  }
  const std::string compact = dumpJSON(value);
  Value again = parseJSON(compact);
  FUZZ_CHECK(again == value);
  FUZZ_CHECK(dumpJSON(again) == compact);
  FUZZ_CHECK(parseJSON(dumpJSON(value, 2)) == value);
  return 0;
}
