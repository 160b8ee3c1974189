// What the console can show: its width in columns and the columns a text takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovd::console {

// Width assumed when nothing better is known.
inline constexpr int DEFAULT_TERMINAL_COLUMNS = 80;

// The width of the terminal on `fd` (TIOCGWINSZ); when `fd` is not a
// terminal, the COLUMNS variable when it holds a positive number; else 80.
int terminalColumns(int fd);

// Columns taken by UTF-8 `text` on a terminal: East Asian wide and
// full-width characters take two, combining marks and controls none, every
// other character one. Invalid bytes count one each.
size_t displayWidth(std::string_view text);

}  // namespace ovd::console
