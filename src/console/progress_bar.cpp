/*
 * ProgressBar turns a template into a single console line that is redrawn in place. The
 * constructor parses the template once into literal and field segments, fills in defaults for
 * unset callbacks, renders once to check the formatting options, then draws. render computes
 * counters, rate and estimates from the count and the clock, and sizes bar fields from the width
 * the other parts leave. draw writes a carriage return, the line and padding over leftovers of a
 * longer previous line. update throttles drawing by minInterval, and close ends or erases the
 * line; once closed, draw, update and close do nothing.
 */
#include "console/progress_bar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "console/i18n.h"
#include "console/terminal.h"

namespace ovd::console {

// One piece of the parsed template: literal text, or a field with its name and the text after its
// first colon.
struct ProgressBar::Segment {
  bool field = false;
  std::string text;        // literal text, or the field name
  std::string formatting;  // formatting options of a field, without the colon
};

namespace {

using Segment = ProgressBar::Segment;

// The only names parseTemplate accepts; any other field name makes the constructor throw.
constexpr std::string_view KNOWN_FIELDS[] = {"desc",      "percentage", "bar",       "n_fmt",
                                             "total_fmt", "elapsed",    "remaining", "rate_fmt",
                                             "postfix",   "n",          "total",     "unit"};
// Eighths of a cell, empty to seven eighths; a full cell is FULL_BLOCK.
constexpr std::string_view PARTIAL_BLOCKS[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
constexpr std::string_view FULL_BLOCK = "█";

// Doubled braces become literal braces, and a lone '}' throws. A field runs from '{' to the next
// '}', so its formatting cannot contain '}'. Literal text between fields is merged into one
// segment. For example, "{desc}: {{x}}" gives the field desc and the literal ": {x}".
std::vector<Segment> parseTemplate(std::string_view format) {
  std::vector<Segment> segments;
  std::string literal;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if ((c == '{' || c == '}') && i + 1 < format.size() && format[i + 1] == c) {
      literal += c;
      i += 2;
      continue;
    }
    if (c == '}') throw std::invalid_argument("Unmatched '}' in bar format");
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    size_t end = format.find('}', i);
    if (end == std::string_view::npos) throw std::invalid_argument("Unmatched '{' in bar format");
    std::string_view inside = format.substr(i + 1, end - i - 1);
    size_t colon = inside.find(':');
    Segment field{true, std::string(inside.substr(0, colon)),
                  colon == std::string_view::npos ? std::string() : std::string(inside.substr(colon + 1))};
    if (std::find(std::begin(KNOWN_FIELDS), std::end(KNOWN_FIELDS), field.text) == std::end(KNOWN_FIELDS))
      throw std::invalid_argument("Unknown bar format field: " + field.text);
    // Pending literal text is pushed before the field so that the segments keep template order.
    if (!literal.empty()) segments.push_back({false, std::move(literal), {}});
    literal.clear();
    segments.push_back(std::move(field));
    i = end + 1;
  }
  if (!literal.empty()) segments.push_back({false, std::move(literal), {}});
  return segments;
}

// Three significant digits with an SI prefix, the usual counter scaling.
std::string scaleSI(double value, const std::string& unit) {
  // The value is divided by 1000 until it drops below 999.5, and the decimals then shrink as it
  // grows. The 9.995 and 99.95 limits keep a value that rounds up from gaining a digit: 9.996
  // prints as "10.0", not "10.00". For example, 1500000 becomes 1500, then 1.5, which prints as
  // "1.50MB".
  static constexpr std::string_view PREFIXES[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
  for (std::string_view prefix : PREFIXES) {
    if (std::fabs(value) < 999.5) {
      if (std::fabs(value) < 99.95) {
        if (std::fabs(value) < 9.995) return fmt::format("{:1.2f}{}{}", value, prefix, unit);
        return fmt::format("{:2.1f}{}{}", value, prefix, unit);
      }
      return fmt::format("{:3.0f}{}{}", value, prefix, unit);
    }
    value /= 1000;
  }
  return fmt::format("{:3.1f}Y{}", value, unit);
}

// The fraction is counted in eighths of a cell, rounded down. For example, 0.375 of 53 cells is
// 159 eighths: 19 full blocks, a seven-eighths block and 33 spaces. The result always fills
// exactly `width` cells.
std::string drawBar(double fraction, size_t width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto eighths = static_cast<size_t>(fraction * static_cast<double>(width) * 8);
  const size_t full = eighths / 8;
  std::string bar;
  for (size_t k = 0; k < full; ++k) bar += FULL_BLOCK;
  size_t drawn = full;
  if (full < width && eighths % 8 != 0) {
    bar += PARTIAL_BLOCKS[eighths % 8];
    ++drawn;
  }
  bar.append(width - drawn, ' ');
  return bar;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Fractions of a second are dropped: 65.9 gives "01:05", and 3662 gives "1:01:02".
std::string formatInterval(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const auto total = static_cast<int64_t>(seconds);
  const int64_t s = total % 60, minutes = total / 60, m = minutes % 60, h = minutes / 60;
  if (h > 0) return fmt::format("{:d}:{:02d}:{:02d}", h, m, s);
  return fmt::format("{:02d}:{:02d}", m, s);
}

ProgressBar::ProgressBar(Options options)
    : total_(options.total),
      description_(std::move(options.description)),
      segments_(parseTemplate(options.format)),
      formatter_(std::move(options.formatter)),
      unit_(std::move(options.unit)),
      unitScale_(options.unitScale),
      leave_(options.leave),
      output_(std::move(options.output)),
      columns_(std::move(options.columns)),
      clock_(std::move(options.clock)),
      minInterval_(options.minInterval) {
  if (!formatter_) formatter_ = [](int64_t v) { return std::to_string(v); };
  if (!output_) {
    output_ = [](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    };
  }
  if (!columns_) columns_ = [] { return terminalColumns(STDERR_FILENO); };
  if (!clock_) clock_ = steadySeconds;
  // Both times start at the same reading, so elapsed begins at 0 and update draws no sooner than
  // minInterval after creation.
  start_ = lastDraw_ = clock_();
  // Formatting options that do not fit their field fails here, not mid-transfer.
  try {
    // Only fmt errors are converted here; unknown fields have already thrown from parseTemplate.
    render(DEFAULT_TERMINAL_COLUMNS);
  } catch (const fmt::format_error& e) {
    throw std::invalid_argument(std::string("Unusable bar format: ") + e.what());
  }
  draw();
}

ProgressBar::~ProgressBar() {
  try {
    close();
  } catch (...) {  // a destructor must not throw; the bar is gone either way
  }
}

std::string ProgressBar::render(int columns) const {
  // The elapsed time is clamped at zero so that a clock going backwards cannot give a negative
  // rate.
  const double elapsed = std::max(0.0, clock_() - start_);
  const double rate = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0.0;
  const bool known = total_.has_value();
  const double percentage =
      known && *total_ > 0 ? static_cast<double>(count_) * 100.0 / static_cast<double>(*total_) : 0.0;
  // The estimate is infinite when the total is unknown or nothing has been done. A count past the
  // total gives a negative value; formatInterval shows both as "?".
  const double remaining = known && rate > 0 ? static_cast<double>(*total_ - count_) / rate
                                             : std::numeric_limits<double>::infinity();
  auto counter = [&](int64_t v) {
    return unitScale_ ? scaleSI(static_cast<double>(v), unit_) : formatter_(v);
  };

  // Each field is formatted with its own options through a runtime format string, such as
  // "{:3.0f}" for percentage.
  auto text = [&](const Segment& s) -> std::string {
    auto formatted = [&](const auto& value) -> std::string {
      if (s.formatting.empty()) return fmt::format("{}", value);
      return fmt::format(fmt::runtime("{:" + s.formatting + "}"), value);
    };
    if (s.text == "desc") return formatted(description_);
    if (s.text == "percentage") return formatted(percentage);
    if (s.text == "n_fmt") return formatted(counter(count_));
    if (s.text == "total_fmt") return formatted(known ? counter(*total_) : std::string("?"));
    if (s.text == "elapsed") return formatted(formatInterval(elapsed));
    if (s.text == "remaining") return formatted(formatInterval(remaining));
    if (s.text == "rate_fmt") {
      std::string speed =
          rate > 0 ? (unitScale_ ? scaleSI(rate, unit_) : formatter_(static_cast<int64_t>(rate))) : "0";
      return formatted(_f("{}/sec", speed));
    }
    if (s.text == "postfix") return formatted(postfix_);
    if (s.text == "n") return formatted(count_);
    if (s.text == "total") return known ? formatted(*total_) : formatted(std::string("?"));
    if (s.text == "unit") return formatted(unit_);
    return {};
  };

  // In the first pass, bar fields get empty placeholders and the display width of everything else
  // is summed.
  std::vector<std::string> parts;
  size_t bars = 0;
  size_t width = 0;
  for (const Segment& s : segments_) {
    if (s.field && s.text == "bar") {
      ++bars;
      parts.emplace_back();
      continue;
    }
    parts.push_back(s.field ? text(s) : s.text);
    width += displayWidth(parts.back());
  }
  if (bars > 0) {
    // The bars share whatever the rest of the line leaves free.
    const size_t room =
        columns > 0 && static_cast<size_t>(columns) > width ? static_cast<size_t>(columns) - width : 0;
    const double fraction =
        known && *total_ > 0 ? static_cast<double>(count_) / static_cast<double>(*total_) : 0.0;
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (segments_[i].field && segments_[i].text == "bar") parts[i] = drawBar(fraction, room / bars);
    }
  }
  std::string line;
  for (const auto& p : parts) line += p;
  return line;
}

void ProgressBar::emit(std::string_view text) { output_(text); }

void ProgressBar::draw() {
  if (closed_) return;
  // The width is asked at every drawing, so a resized terminal takes effect on the next draw.
  std::string line = render(columns_());
  const size_t width = displayWidth(line);
  std::string out = "\r" + line;
  // Spaces cover what a longer previous line left on screen.
  if (lastWidth_ > width) out.append(lastWidth_ - width, ' ');
  emit(out);
  lastWidth_ = width;
  lastDraw_ = clock_();
}

void ProgressBar::update(int64_t delta) {
  if (closed_) return;
  count_ += delta;
  // Reaching the total draws at once, even inside the throttle interval, so the final count is
  // shown.
  const bool reached = total_ && count_ >= *total_;
  if (reached || clock_() - lastDraw_ >= minInterval_) draw();
}

void ProgressBar::setDescription(std::string description) {
  description_ = std::move(description);
  draw();
}

void ProgressBar::setPostfix(std::string postfix, bool refresh) {
  postfix_ = std::move(postfix);
  if (refresh) draw();
}

void ProgressBar::refresh() { draw(); }

void ProgressBar::write(std::string_view line) {
  // The current line is blanked before the message is printed. Once the newline is out, nothing is
  // left to pad, so lastWidth_ is reset before the bar is redrawn underneath.
  std::string out = "\r" + std::string(lastWidth_, ' ') + "\r";
  out += line;
  out += "\n";
  emit(out);
  lastWidth_ = 0;
  draw();
}

void ProgressBar::close() {
  if (closed_) return;
  // The bar is drawn while still open, because draw does nothing once closed_ is set.
  draw();
  closed_ = true;
  if (leave_) {
    emit("\n");
  } else {
    // Without leave, the line is overwritten with spaces and the cursor goes back to its start.
    emit("\r" + std::string(lastWidth_, ' ') + "\r");
  }
  lastWidth_ = 0;
}

}  // namespace ovd::console
