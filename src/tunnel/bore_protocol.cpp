#include "tunnel/bore_protocol.h"

#include <cstdio>
#include <stdexcept>

#include "core/json.h"
#include "crypto/digest.h"

namespace ovd::tunnel::bore {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  out.push_back('"');
  char buf[16];
  auto unicode = [&](unsigned unit) {
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // The other control bytes below 0x20 are escaped; DEL and printable ASCII are copied as
          // they are.
          if (c < 0x20) {
            unicode(c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Non-ASCII: decode one UTF-8 sequence (invalid bytes become U+FFFD).
    unsigned cp = 0xFFFD;
    // The lead byte sets the length: 0xC0–0xDF gives 2, 0xE0–0xEF gives 3, 0xF0 and up gives 4. A
    // stray continuation byte, or a sequence cut off at the end, consumes one byte and yields
    // U+FFFD.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > 1 && i + length <= text.size()) {
      // Keeps the lead byte's payload bits: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4.
      unsigned value = c & (0x7F >> length);
      bool ok = true;
      for (size_t k = 1; k < length; ++k) {
        unsigned char cc = static_cast<unsigned char>(text[i + k]);
        // A bad continuation byte turns the whole sequence into U+FFFD, but all its bytes are
        // still consumed.
        if ((cc & 0xC0) != 0x80) ok = false;
        value = (value << 6) | (cc & 0x3F);
      }
      if (ok) cp = value;
    } else {
      length = 1;
    }
    i += length;
    // U+1F600 leaves 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low unit 0xDC00+0x200 =
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unicode(0xD800 + (cp >> 10));
      unicode(0xDC00 + (cp & 0x3FF));
    } else {
      unicode(cp);
    }
  }
  out.push_back('"');
}

void appendValue(std::string& out, const core::Value& v) {
  if (v.isObject()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : v.asObject()) {
      if (!first) out += ", ";
      first = false;
      appendEscaped(out, key);
      out += ": ";
      appendValue(out, value);
    }
    out.push_back('}');
  } else if (v.isArray()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.asArray()) {
      if (!first) out += ", ";
      first = false;
      appendValue(out, item);
    }
    out.push_back(']');
  } else if (v.isString()) {
    appendEscaped(out, v.asString());
  } else {
    // Numbers, booleans and null are written by dumpJSON.
    out += core::dumpJSON(v);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> FrameBuffer::pop() {
  size_t end = buffer_.find('\0');
  // With no NUL yet, more than MAX_FRAME_LENGTH bytes are discarded. An over-long frame that has a
  // NUL is dropped through its NUL. Either way FrameError is thrown and the buffer stays usable.
  if (end == std::string::npos) {
    if (buffer_.size() > MAX_FRAME_LENGTH) {
      size_t length = buffer_.size();
      buffer_.clear();
      throw FrameError("Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(length));
    }
    return std::nullopt;
  }
  if (end > MAX_FRAME_LENGTH) {
    buffer_.erase(0, end + 1);
    throw FrameError("Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(end));
  }
  std::string frame = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  return frame;
}

std::string FrameBuffer::takeRest() {
  std::string rest;
  rest.swap(buffer_);
  return rest;
}

std::string encodeFrame(const core::Value& message) {
  std::string out;
  appendValue(out, message);
  out.push_back('\0');
  return out;
}

core::Value decodeFrame(const std::string& body) {
  try {
    return core::parseJSON(body);
  } catch (const core::JSONError& e) {
    throw FrameError(std::string("Malformed frame: ") + e.what());
  }
}

std::string parseUUID(std::string_view text) {
  std::string_view s = text;
  auto strip = [&](std::string_view prefix) {
    if (s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      s.remove_prefix(prefix.size());
  };
  strip("urn:");
  strip("uuid:");
  // Accepts forms such as "urn:uuid:{…}" with either case in the prefixes; hyphens anywhere are
  // ignored, and exactly 32 hex digits are required.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  for (char c : s) {
    if (c == '-') continue;
    if (hexValue(c) < 0) throw std::invalid_argument("badly formed hexadecimal UUID string");
    hex.push_back(c);
  }
  if (hex.size() != 32) throw std::invalid_argument("badly formed hexadecimal UUID string");
  std::string bytes(16, '\0');
  // Two hex digits make each of the 16 bytes: "ab" gives 0xAB.
  for (size_t i = 0; i < 16; ++i) bytes[i] = static_cast<char>(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
  return bytes;
}

Authenticator::Authenticator(std::string_view token) : key_(crypto::sha256(token)) {}

std::string Authenticator::answer(std::string_view challengeUUID) const {
  return crypto::hmacSha256Hex(key_, parseUUID(challengeUUID));
}

std::string messageKind(const core::Value& message) {
  if (message.isString()) return message.asString();
  // The kind of {"Hello": 5} is "Hello"; a bare string such as "Heartbeat" is its own kind;
  // anything else gives an empty kind.
  if (message.isObject() && !message.asObject().empty()) return message.asObject().begin()->first;
  return {};
}

}  // namespace ovd::tunnel::bore
