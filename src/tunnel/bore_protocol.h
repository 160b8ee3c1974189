// The bore relay protocol's wire pieces, shared by the tunnel client and the
// relay of ovd-service: NUL-delimited JSON frames with a length limit, the
// challenge answer, and the challenge's UUID parsing. No I/O here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/value.h"

namespace ovd::tunnel::bore {

// Port of every relay connection.
inline constexpr int HTTPS_PORT = 443;
// Largest accepted frame body, delimiter excluded.
inline constexpr size_t MAX_FRAME_LENGTH = 256;

// A frame broke the protocol (too long, not JSON).
class FrameError : public core::ConnectionError {
 public:
  using core::ConnectionError::ConnectionError;
};

// Collects received bytes and cuts them into frames.
class FrameBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete frame's body (delimiter removed); absent while no
  // delimiter has arrived. Throws FrameError "Frame exceeded
  // MAX_FRAME_LENGTH: {length}" as soon as more than MAX_FRAME_LENGTH bytes
  // are buffered without a delimiter, or when the frame before the first
  // delimiter is longer than that; the offending bytes are dropped so a
  // caller that goes on does not fail on them again.
  std::optional<std::string> pop();
  // Bytes received after the last frame taken (the start of a raw stream).
  std::string takeRest();
  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// The JSON text with the serialiser's standard spacing (", " and ": "),
// non-ASCII escaped, followed by the 0x00 delimiter.
std::string encodeFrame(const core::Value& message);
// Decodes a frame body; FrameError for text that is not JSON.
core::Value decodeFrame(const std::string& body);

// The 16 bytes of a UUID written in any of the usual text forms (hyphens,
// braces, "urn:uuid:"); std::invalid_argument otherwise.
std::string parseUUID(std::string_view text);

// The answer to a challenge: HMAC-SHA256 keyed with SHA-256 of the token's
// UTF-8 bytes, over the challenge UUID's 16 bytes, as 64 lower-case hex digits.
class Authenticator {
 public:
  explicit Authenticator(std::string_view token);
  std::string answer(std::string_view challengeUUID) const;

 private:
  std::string key_;
};

// The message's name: the text itself for a JSON text ("Heartbeat"), else
// the first key of an object; empty for anything else.
std::string messageKind(const core::Value& message);

}  // namespace ovd::tunnel::bore
