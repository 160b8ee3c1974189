// Bytes from a bore relay, in the pieces the network hands them over: the
// frame buffer never holds more than one frame's worth without a delimiter,
// frames are bounded and NUL-free, and a decoded frame encodes to a frame that
// decodes to the same message. Frame texts also go through the challenge's
// UUID parsing.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "tunnel/bore_protocol.h"

using namespace ovd::tunnel::bore;

namespace {

void checkFrame(const std::string& frame) {
  FUZZ_CHECK(frame.size() <= MAX_FRAME_LENGTH);
  FUZZ_CHECK(frame.find('\0') == std::string::npos);
  try {
    std::string uuid = parseUUID(frame);
    FUZZ_CHECK(uuid.size() == 16);
  } catch (const std::invalid_argument&) {
  }
  ovd::core::Value message;
  try {
    message = decodeFrame(frame);
  } catch (const FrameError&) {
    return;
  }
  (void)messageKind(message);
  std::string encoded = encodeFrame(message);
  FUZZ_CHECK(!encoded.empty() && encoded.back() == '\0');
  FUZZ_CHECK(encoded.find('\0') == encoded.size() - 1);
  encoded.pop_back();
  FUZZ_CHECK(decodeFrame(encoded) == message);
  if (encoded.size() <= MAX_FRAME_LENGTH) {
    FrameBuffer buffer;
    buffer.append(encoded);
    buffer.append(std::string_view("\0", 1));
    auto popped = buffer.pop();
    FUZZ_CHECK(popped && *popped == encoded && buffer.buffered() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FrameBuffer buffer;
  while (input.remaining_bytes() > 0) {
    size_t length = input.ConsumeIntegralInRange<size_t>(1, 2 * MAX_FRAME_LENGTH);
    buffer.append(input.ConsumeBytesAsString(length));
    for (;;) {
      std::optional<std::string> frame;
      try {
        frame = buffer.pop();
      } catch (const FrameError&) {
        continue;  // the offending bytes are gone; the caller may go on
      }
      if (!frame) break;
      checkFrame(*frame);
    }
    // Without a complete frame, what stays buffered is the start of one.
    FUZZ_CHECK(buffer.buffered() <= MAX_FRAME_LENGTH);
  }
  std::string rest = buffer.takeRest();
  FUZZ_CHECK(rest.find('\0') == std::string::npos && buffer.buffered() == 0);
  return 0;
}
