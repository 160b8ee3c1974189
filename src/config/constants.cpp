/*
 * Keeps two start-up values in function-local statics, which gives them their defaults on first
 * use whatever the static initialisation order. loadEnvironmentConstants overwrites both values,
 * and until it runs the getters return the defaults.
 */
#include "config/constants.h"

#include "core/env.h"

namespace ovd::config {
namespace {

int64_t& chunkSizeSlot() {
  static int64_t v = DEFAULT_TRANSFER_CHUNK_SIZE;
  return v;
}

std::string& staticServerSlot() {
  static std::string v = ".";
  return v;
}

}  // namespace

int64_t transferChunkSize() { return chunkSizeSlot(); }
const std::string& staticServer() { return staticServerSlot(); }

void loadEnvironmentConstants() {
  // For example TRANSFER_CHUNK_SIZE=0 or -5 falls back to 262144.
  int64_t chunk = core::getEnv("TRANSFER_CHUNK_SIZE", DEFAULT_TRANSFER_CHUNK_SIZE);
  // A zero or negative chunk would stall every transfer loop.
  chunkSizeSlot() = chunk > 0 ? chunk : DEFAULT_TRANSFER_CHUNK_SIZE;
  staticServerSlot() = core::getEnv("STATIC_SERVER", ".");
}

const std::vector<RetentionTime>& retentionTimes() {
  using std::chrono::hours;
  // The durations are written in hours and converted to seconds, so "30 days" is 720 h, or 2592000
  // s.
  static const std::vector<RetentionTime> times{
      {"3 hours", hours(3)},  {"6 hours", hours(6)},   {"12 hours", hours(12)},  {"1 day", hours(24)},
      {"3 days", hours(72)},  {"7 days", hours(168)},  {"14 days", hours(336)}, {"30 days", hours(720)}};
  return times;
}

std::string_view executionModeName(ExecutionMode mode) {
  switch (mode) {
    case ExecutionMode::DEVELOPMENT: return "DEVELOPMENT";
    case ExecutionMode::COSMOPOLITAN_LIBC: return "COSMOPOLITAN_LIBC";
    case ExecutionMode::EXECUTABLE: return "EXECUTABLE";
  }
  // A value outside the enumeration falls through to the DEVELOPMENT name.
  return "DEVELOPMENT";
}

}  // namespace ovd::config
