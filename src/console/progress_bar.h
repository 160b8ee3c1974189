// A console progress bar drawn on one line that is redrawn in place.
//
// The line is laid out from a template of literal text and fields in
// braces, optionally with formatting options ("{percentage:3.0f}"):
//   desc        the description
//   percentage  done / total * 100 (0 when the total is unknown)
//   bar         the bar graphic, as wide as the rest of the line allows,
//               drawn with Unicode block characters in eighths of a cell
//   n_fmt       count done, total_fmt  total ("?" when unknown)
//   elapsed     time since creation, remaining  estimated time left ("?"
//               when unknown), both as MM:SS or H:MM:SS
//   rate_fmt    average speed "{count}/sec" ("0/sec" when not positive)
//   postfix     extra text, drawn as it is
//   n, total, unit  raw values
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovd::console {

class ProgressBar {
 public:
  // Layouts for the three situations of a transfer.
  static constexpr std::string_view UNKNOWN_SIZE_FORMAT = "{desc}: {n_fmt} [{elapsed}, {rate_fmt}]{postfix}";
  static constexpr std::string_view COMPACT_FORMAT =
      "{desc}: {percentage:3.0f}% {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]{postfix}";
  static constexpr std::string_view FULL_FORMAT =
      "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}, {rate_fmt}]{postfix}";

  struct Options {
    std::optional<int64_t> total;  // absent: unknown
    std::string description;
    std::string format{FULL_FORMAT};
    // Formats counts; with `unitScale` counts are instead scaled by SI
    // prefixes by the bar itself and followed by `unit` ("1.50MB").
    std::function<std::string(int64_t)> formatter;
    std::string unit = "B";
    bool unitScale = false;
    bool leave = true;  // keep the last drawing on screen when closed
    // Receives the drawing (carriage returns, text, line ends). Default:
    // standard error, flushed.
    std::function<void(std::string_view)> output;
    // The current terminal width, asked at every drawing. Default: the
    // width of standard error (terminalColumns).
    std::function<int()> columns;
    // Monotonic seconds. Default: the steady clock.
    std::function<double()> clock;
    double minInterval = 0.1;  // least seconds between two drawings by update()
  };

  // Throws std::invalid_argument when `format` names an unknown field or
  // has unusable formatting options. Draws the initial line.
  explicit ProgressBar(Options options);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // Closes the bar when it is still open.
  ~ProgressBar();

  // Adds `delta` to the count; draws when minInterval has passed since the
  // last drawing or the total is reached.
  void update(int64_t delta);
  // Replaces the description and draws.
  void setDescription(std::string description);
  // Replaces the postfix; draws when `refresh`.
  void setPostfix(std::string postfix, bool refresh = true);
  // Draws now.
  void refresh();
  // Prints `line` above the bar without breaking it.
  void write(std::string_view line);
  // Draws a last time, then ends the line (leave) or erases it. Later calls
  // do nothing.
  void close();

  // The line for a terminal `columns` wide at the current state.
  std::string render(int columns) const;

  int64_t count() const { return count_; }
  const std::optional<int64_t>& total() const { return total_; }
  bool closed() const { return closed_; }

  struct Segment;  // parsed template part (internal)

 private:
  void draw();
  void emit(std::string_view text);

  std::optional<int64_t> total_;
  std::string description_;
  std::string postfix_;
  std::vector<Segment> segments_;
  std::function<std::string(int64_t)> formatter_;
  std::string unit_;
  bool unitScale_;
  bool leave_;
  std::function<void(std::string_view)> output_;
  std::function<int()> columns_;
  std::function<double()> clock_;
  double minInterval_;

  int64_t count_ = 0;
  double start_;
  double lastDraw_;
  size_t lastWidth_ = 0;  // display width of the line on screen, to erase leftovers
  bool closed_ = false;
};

// Seconds as MM:SS, or H:MM:SS from one hour on; "?" for infinite or
// negative values.
std::string formatInterval(double seconds);

}  // namespace ovd::console
