/*
 * Measures text for console layout. terminalColumns asks the kernel for the window width, then
 * falls back to the COLUMNS variable and then the default. displayWidth decodes UTF-8 and adds the
 * column count that charWidth picks from fixed code-point ranges.
 */
#include "console/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ovd::console {

namespace {

bool inRange(uint32_t c, uint32_t low, uint32_t high) { return c >= low && c <= high; }

int charWidth(uint32_t c) {
  // C0 and C1 controls, including tab and newline, take no column.
  if (c < 0x20 || inRange(c, 0x7f, 0x9f)) return 0;
  // Combining marks and zero-width characters (the common blocks).
  if (inRange(c, 0x0300, 0x036f) || inRange(c, 0x1ab0, 0x1aff) || inRange(c, 0x1dc0, 0x1dff) ||
      inRange(c, 0x20d0, 0x20ff) || inRange(c, 0xfe00, 0xfe0f) || inRange(c, 0xfe20, 0xfe2f) ||
      inRange(c, 0x200b, 0x200f) || c == 0x2060 || c == 0xfeff)
    return 0;
  // East Asian wide and full-width ranges, and the emoji planes.
  if (inRange(c, 0x1100, 0x115f) || inRange(c, 0x2e80, 0x303e) || inRange(c, 0x3041, 0x33ff) ||
      inRange(c, 0x3400, 0x4dbf) || inRange(c, 0x4e00, 0x9fff) || inRange(c, 0xa000, 0xa4cf) ||
      inRange(c, 0xac00, 0xd7a3) || inRange(c, 0xf900, 0xfaff) || inRange(c, 0xfe30, 0xfe4f) ||
      inRange(c, 0xff00, 0xff60) || inRange(c, 0xffe0, 0xffe6) || inRange(c, 0x1f300, 0x1f64f) ||
      inRange(c, 0x1f900, 0x1f9ff) || inRange(c, 0x20000, 0x3fffd))
    return 2;
  return 1;
}

}  // namespace

int terminalColumns(int fd) {
  struct winsize size {};
  // ioctl fails on a descriptor that is not a terminal, and a zero column count is treated as
  // unknown as well.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long value = std::strtol(columns, &end, 10);
    // The whole value must be a number from 1 to 10000: "120" gives 120, while "120x", "" or "0"
    // fall through to the default.
    if (end != columns && *end == '\0' && value > 0 && value <= 10000) return static_cast<int>(value);
  }
  return DEFAULT_TERMINAL_COLUMNS;
}

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte, or 0xF8 and above, gives
    // 0.
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      ++width;
      ++i;
      continue;
    }
    // For "é" (C3 A9) the lead byte keeps 0xC3 & 0x1F = 0x03, and the loop makes (0x03 << 6) |
    // 0x29 = 0xE9, which takes one column.
    uint32_t c = length == 1 ? b : b & (0x7f >> length);
    bool valid = true;
    for (size_t k = 1; k < length; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xc0) != 0x80) valid = false;
      c = (c << 6) | (cont & 0x3f);
    }
    // Only the lead byte is counted and skipped, so the bytes after it are measured again one at a
    // time.
    if (!valid) {
      ++width;
      ++i;
      continue;
    }
    width += static_cast<size_t>(charWidth(c));
    i += length;
  }
  return width;
}

}  // namespace ovd::console
