// Progress of a long transfer on the console.
//
// Callers report the absolute number of bytes done; Progress shows it as a
// live bar (command-line use on a terminal) or as periodic text lines (for
// the window program and logs, which cannot redraw a line).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovd::console {

class ProgressBar;

// Terminals narrower than this get the compact bar layout (no bar graphic).
inline constexpr int PROGRESS_BAR_COMPACT_THRESHOLD = 80;
// Text lines are also written whenever the count is a multiple of this.
inline constexpr int64_t PROGRESS_LOG_BOUNDARY = 5 * 1024 * 1024;

class Progress;

struct ProgressOptions {
  std::optional<int64_t> totalSize;  // absent or <= 0: unknown
  // Formats byte counts and speeds; default util::formatSize.
  std::function<std::string(int64_t)> sizeFormatter;
  // Receives the text lines; default util::flushPrint.
  std::function<void(const std::string&)> loggerCallback;
  double logInterval = 2.0;  // least seconds between two timed text lines
  bool useBar = false;
  // Bar layout (see ProgressBar); absent: chosen by the total and the width.
  std::optional<std::string> barFormat;
  // Label at the start of the bar; absent: "Progress", translated.
  std::optional<std::string> description;
  std::string unit = "B";
  bool unitScale = false;  // let the bar scale counts itself, followed by `unit`
  bool leave = true;       // keep the finished bar on screen
  // Called with the progress on every update and description change.
  std::function<void(const Progress&)> updateCallback;

  // Monotonic seconds; default the steady clock. Injected by tests.
  std::function<double()> clock;
  // Where the bar draws; default standard error.
  std::function<void(std::string_view)> barOutput;
  // The terminal width; default that of standard error (TIOCGWINSZ, COLUMNS, 80).
  std::function<int()> terminalColumns;
};

// The progress of one transfer; used from that transfer's thread only.
// Destroying it finishes the bar: completed to the total on a normal exit,
// left where it is while an exception unwinds.
class Progress {
 public:
  explicit Progress(ProgressOptions options);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  // Records the absolute byte count. With a bar: advances it by the growth,
  // shows `extraText` after the counters, and finishes it when `forceFinish`
  // or the known total is reached; a bar error is reported through the
  // logger callback and text lines are used from then on. Without a bar:
  // writes a text line when `forceLog`, when the count is a multiple of
  // 5 MiB (0 included) or when logInterval has passed since the last line.
  void update(int64_t bytesTransferred, bool forceLog = false, const std::string& extraText = "",
              bool forceFinish = false);
  void setDescription(const std::string& text);
  // Bar only: shows ", value" for each value after the counters.
  void setPostfix(const std::vector<std::string>& values);
  // Prints a line without breaking the bar; without a bar, to the logger callback.
  void write(const std::string& text);

  // done / total * 100; 0 when the total is unknown.
  double getPercentage() const;
  // Bytes per second since the last text line; 0 when no time has passed.
  double getSpeed() const;
  double getElapsedTime() const;
  // Seconds left at the average speed; infinite when the total is unknown,
  // nothing was done or no time has passed.
  double getRemainingTime() const;
  // "{speed}/sec" with the formatted speed, or "0/sec" when not positive.
  std::string getFormattedSpeed() const;

  // With a bar: completes it to the known total when `complete`, draws it a
  // last time and closes it; later updates draw nothing. Errors while
  // closing are logged at debug level.
  void finishBar(bool complete = true);

  std::optional<int64_t> totalSize() const { return totalSize_; }
  int64_t transferred() const { return transferred_; }
  const std::string& description() const { return description_; }
  // Whether a bar is being drawn now.
  bool hasBar() const { return bar_ != nullptr; }

 private:
  void writeTextLine(const std::string& extraText, double now);

  std::optional<int64_t> totalSize_;
  std::function<std::string(int64_t)> sizeFormatter_;
  std::function<void(const std::string&)> loggerCallback_;
  double logInterval_;
  bool useBar_;
  std::string description_;
  std::function<void(const Progress&)> updateCallback_;
  std::function<double()> clock_;

  std::unique_ptr<ProgressBar> bar_;
  int64_t transferred_ = 0;
  double startTime_;
  double lastLogTime_;
  int64_t lastLogBytes_ = 0;
  int uncaughtAtCreation_;  // to tell a normal scope exit from unwinding
};

}  // namespace ovd::console
