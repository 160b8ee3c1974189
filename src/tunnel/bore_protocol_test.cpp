/*
 * Checks the bore wire pieces against fixed results. The challenge answer must be the same for one
 * UUID written in four text forms, and malformed UUIDs must throw. The frame buffer is tested on
 * cutting at delimiters, on the length limit, and on recovery after an overlong frame. Frame
 * encoding is compared with the output of Python's json.dumps, run as a child process.
 */
#include "tunnel/bore_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace ovd::tunnel::bore {
namespace {

using namespace std::string_literals;

// Standard output of a Python one-liner.
std::string python(const std::string& code) {
  std::string command = "/usr/bin/python3 -c '" + code + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen gives an empty string, so the comparison with the reference fails instead of
  // crashing.
  if (!pipe) return {};
  std::string out;
  char buf[256];
  // Reads until fread returns 0, which happens at end of output or on error.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(BoreProtocol, ChallengeAnswerIsHmacOfTheUuidBytesUnderTheTokenDigest) {
  Authenticator auth("test-token");
  const std::string expected = "d3862f56afd62996a59c488220ccec6f2adbb6a1d1e1a4b7d75e5b6e7b0b75c0";
  // Hyphenated, bare upper-case, braced and urn forms must all yield one answer, because only the
  // UUID's 16 bytes enter the HMAC.
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(auth.answer(form), expected) << form;
  }
  // Empty, only 8 hex digits, a non-hex 'z', and two extra digits must all be rejected.
  for (const char* bad : {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cz", "67e55044-10b1-426f-9247-bb680e5fe0c8aa"}) {
    EXPECT_THROW(auth.answer(bad), std::invalid_argument) << bad;
  }
}

TEST(BoreProtocol, FramesAreCutAtTheDelimiterWithinTheLengthLimit) {
  FrameBuffer buffer;
  // The s suffix keeps the embedded NULs, which a plain C string literal would cut at the first
  // one.
  buffer.append("{\"Hello\": 1}\0\"Heartbeat\"\0{\"Conn"s);
  EXPECT_EQ(buffer.pop(), "{\"Hello\": 1}");  // two frames in one read, in order
  EXPECT_EQ(buffer.pop(), "\"Heartbeat\"");
  EXPECT_EQ(buffer.pop(), std::nullopt);
  EXPECT_EQ(buffer.takeRest(), "{\"Conn");

  FrameBuffer limit;
  limit.append(std::string(MAX_FRAME_LENGTH, 'a'));
  // Exactly MAX_FRAME_LENGTH bytes (256) without a delimiter stay pending; one more byte would
  // throw.
  EXPECT_EQ(limit.pop(), std::nullopt);  // 256 bytes without a delimiter may still end
  limit.append(std::string(1, '\0'));
  EXPECT_EQ(limit.pop()->size(), MAX_FRAME_LENGTH);

  FrameBuffer over;
  over.append(std::string(MAX_FRAME_LENGTH + 1, 'a'));
  EXPECT_THROW(over.pop(), FrameError);  // fails before any delimiter arrives
  over.append(std::string("\"ok\"\0", 5));
  EXPECT_EQ(over.pop(), "\"ok\"");  // the offending bytes are gone

  FrameBuffer late;
  // The delimiter arrives with the 257 overlong bytes, so the first pop throws and the second
  // returns the following frame.
  late.append(std::string(MAX_FRAME_LENGTH + 1, 'b') + std::string("\0\"next\"\0", 8));
  EXPECT_THROW(late.pop(), FrameError);
  EXPECT_EQ(late.pop(), "\"next\"");
}

TEST(BoreProtocol, FramesUseTheStandardSpacingAndAsciiEscapes) {
  // The token mixes a Latin letter, a character outside the BMP, a quote and a newline, so
  // escaping of both non-ASCII and control characters is compared.
  core::Object auth{{"Authenticate", "ab"}, {"token", "t\u00e9\U0001F600\"\n"}, {"role", "data"}, {"port", "40001"}};
  std::string frame = encodeFrame(auth);
  ASSERT_EQ(frame.back(), '\0');
  frame.pop_back();
  // Python's json.dumps with its defaults is the reference form.
  std::string reference = python(
      "import json; print(json.dumps({\"Authenticate\": \"ab\", \"token\": \"t\\u00e9\\U0001F600\\\"\\n\", "
      "\"role\": \"data\", \"port\": \"40001\"}), end=\"\")");
  EXPECT_EQ(frame, reference);
  // 13 bytes: the 12 characters of {"Hello": 0} plus the NUL delimiter.
  EXPECT_EQ(encodeFrame(core::Object{{"Hello", 0}}), std::string("{\"Hello\": 0}\0", 13));
  EXPECT_EQ(messageKind(decodeFrame("\"Heartbeat\"")), "Heartbeat");
  EXPECT_EQ(messageKind(decodeFrame("{\"Connection\": \"x\"}")), "Connection");
  EXPECT_THROW(decodeFrame("{nope"), FrameError);
}

}  // namespace
}  // namespace ovd::tunnel::bore
