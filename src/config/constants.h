// Constants and small enumerations shared across the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovd::config {

inline constexpr std::string_view DEFAULT_STATIC_ROOT = "static";
inline constexpr int64_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;  // 256 KiB
inline constexpr std::string_view DEFAULT_UPLOAD_DURATION = "6 hours";
inline constexpr std::string_view DEFAULT_AUTH_USER_NAME = "ovd";

// Unit of every server-side read/write loop: TRANSFER_CHUNK_SIZE from the
// environment at start-up (after .env), else 256 KiB.
int64_t transferChunkSize();
// Where page scripts come from: STATIC_SERVER at start-up, default ".". A
// value starting with "http" names a remote server the share server proxies.
const std::string& staticServer();
// Reads the two values above from the environment; called once by the settings.
void loadEnvironmentConstants();

// How long an uploaded share can be kept, in offer order. Labels are stored
// untranslated.
struct RetentionTime {
  std::string label;
  std::chrono::seconds duration;
};
const std::vector<RetentionTime>& retentionTimes();

enum class ExecutionMode { DEVELOPMENT = 1, COSMOPOLITAN_LIBC = 2, EXECUTABLE = 3 };
std::string_view executionModeName(ExecutionMode mode);

namespace ShareMode {
inline constexpr std::string_view P2P = "p2p";        // served from this machine
inline constexpr std::string_view SERVER = "server";  // uploaded to the service
}  // namespace ShareMode

namespace TransferTransport {
inline constexpr std::string_view HTTP = "http";
inline constexpr std::string_view HTTP_FALLBACK = "http-fallback";
inline constexpr std::string_view WEBRTC = "webrtc";
inline constexpr std::string_view P2P_TCP = "p2p-tcp";
inline constexpr std::string_view P2P_QUIC = "p2p-quic";
}  // namespace TransferTransport

}  // namespace ovd::config
