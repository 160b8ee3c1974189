/*
 * Reports transfer progress either through a ProgressBar or, without one, as text lines sent to a
 * logger callback. update() records the new byte count and passes its growth to the bar, closing
 * the bar once the total is reached. Without a bar it writes a line when forced, when the count is
 * a multiple of PROGRESS_LOG_BOUNDARY, or when logInterval_ seconds have passed. lastLogTime_ and
 * lastLogBytes_ mark the last text line and are shared by writeTextLine and getSpeed. The
 * constructor fills in a default clock, size formatter and output callback, and the destructor
 * closes any open bar.
 */
#include "console/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <limits>

#include "console/i18n.h"
#include "console/progress_bar.h"
#include "console/terminal.h"
#include "core/logging.h"
#include "util/report.h"
#include "util/sizes.h"

namespace ovd::console {

namespace {

// Created once, on first use.
const core::Logger& logger() {
  static const core::Logger instance = core::getLogger("ovd.progress");
  return instance;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A total of zero or less is treated as unknown, so the percentage stays 0 and the unknown-size
// layout is used.
Progress::Progress(ProgressOptions options)
    : totalSize_(options.totalSize && *options.totalSize > 0 ? options.totalSize : std::nullopt),
      sizeFormatter_(std::move(options.sizeFormatter)),
      loggerCallback_(std::move(options.loggerCallback)),
      logInterval_(options.logInterval),
      useBar_(options.useBar),
      description_(options.description ? *options.description : _("Progress")),
      updateCallback_(std::move(options.updateCallback)),
      clock_(std::move(options.clock)),
      uncaughtAtCreation_(std::uncaught_exceptions()) {
  if (!sizeFormatter_) sizeFormatter_ = [](int64_t size) { return util::formatSize(size); };
  if (!loggerCallback_) loggerCallback_ = util::flushPrint;
  if (!clock_) clock_ = steadySeconds;
  // Both reference times start at construction, so the first speed is measured from creation.
  startTime_ = lastLogTime_ = clock_();
  if (!useBar_) return;

  ProgressBar::Options bar;
  bar.total = totalSize_;
  bar.description = description_;
  bar.formatter = sizeFormatter_;
  bar.unit = options.unit;
  bar.unitScale = options.unitScale;
  bar.leave = options.leave;
  bar.output = std::move(options.barOutput);
  bar.columns = options.terminalColumns ? std::move(options.terminalColumns)
                                        : std::function<int()>([] { return terminalColumns(STDERR_FILENO); });
  bar.clock = clock_;
  // Choice order: an explicit format, then the unknown-size layout, then compact for narrow
  // terminals, then full; the width is read once, here.
  if (options.barFormat) {
    bar.format = *options.barFormat;
  } else if (!totalSize_) {
    bar.format = ProgressBar::UNKNOWN_SIZE_FORMAT;
  } else if (bar.columns() < PROGRESS_BAR_COMPACT_THRESHOLD) {
    bar.format = ProgressBar::COMPACT_FORMAT;
  } else {
    bar.format = ProgressBar::FULL_FORMAT;
  }
  try {
    bar_ = std::make_unique<ProgressBar>(bar);
  } catch (const std::invalid_argument& e) {
    // A customised layout that cannot be drawn: the renderer's plain bar.
    logger().debug("Progress bar format not usable ({}), using the plain bar", e.what());
    // The fallback never picks the compact layout, whatever the width.
    bar.format = totalSize_ ? ProgressBar::FULL_FORMAT : ProgressBar::UNKNOWN_SIZE_FORMAT;
    bar_ = std::make_unique<ProgressBar>(bar);
  }
}

// Marks the bar complete only if no exception began unwinding since construction.
Progress::~Progress() {
  try {
    finishBar(std::uncaught_exceptions() <= uncaughtAtCreation_);
  } catch (...) {  // a destructor must not throw
  }
}

void Progress::update(int64_t bytesTransferred, bool forceLog, const std::string& extraText,
                      bool forceFinish) {
  // The previous count lets the bar receive only the growth.
  const int64_t previous = transferred_;
  transferred_ = bytesTransferred;
  // Runs before drawing, so the callback sees the new count.
  if (updateCallback_) updateCallback_(*this);

  if (bar_) {
    try {
      bar_->setPostfix(extraText.empty() ? std::string() : " " + extraText, false);
      // A count that did not grow leaves the bar where it is.
      bar_->update(bytesTransferred > previous ? bytesTransferred - previous : 0);
      if (forceFinish || (totalSize_ && bytesTransferred >= *totalSize_)) finishBar();
    } catch (const std::exception& e) {
      // After a bar failure, later updates fall through to text lines because useBar_ is cleared
      // too.
      bar_.reset();
      useBar_ = false;
      loggerCallback_(_f("Progress bar error: {e}", fmt::arg("e", e.what())));
    }
    return;
  }
  // bar_ is empty while useBar_ is still set only after finishBar has run.
  if (useBar_) return;  // the bar was finished: nothing more to show

  const double now = clock_();
  // A count of 0 also matches the boundary, so an update at 0 always writes a line.
  if (forceLog || bytesTransferred % PROGRESS_LOG_BOUNDARY == 0 || now - lastLogTime_ >= logInterval_) {
    writeTextLine(extraText, now);
  }
}

void Progress::writeTextLine(const std::string& extraText, double now) {
  // Speed covers the span since the last text line, not since the start.
  const double elapsed = now - lastLogTime_;
  // Zero when no time has passed or the count did not grow.
  const double speed = elapsed > 0 && transferred_ > lastLogBytes_
                           ? static_cast<double>(transferred_ - lastLogBytes_) / elapsed
                           : 0.0;
  std::string line = _f("Progress: {sizeDisplay}/{totalDisplay} ({percentage:.2f}%), {speedDisplay}/sec",
                        fmt::arg("sizeDisplay", sizeFormatter_(transferred_)),
                        fmt::arg("totalDisplay", totalSize_ ? sizeFormatter_(*totalSize_) : _("Unknown")),
                        fmt::arg("percentage", getPercentage()),
                        fmt::arg("speedDisplay", sizeFormatter_(static_cast<int64_t>(speed))));
  if (!extraText.empty()) line += ", " + extraText;
  loggerCallback_(line);
  // The next line's speed is measured from here.
  lastLogTime_ = now;
  lastLogBytes_ = transferred_;
}

void Progress::setDescription(const std::string& text) {
  description_ = text;
  if (bar_) bar_->setDescription(text);
  if (updateCallback_) updateCallback_(*this);
}

// Each value gets a ", " prefix: {"a", "b"} becomes ", a, b"; without a bar nothing happens.
void Progress::setPostfix(const std::vector<std::string>& values) {
  if (!bar_) return;
  std::string postfix;
  for (const auto& v : values) postfix += ", " + v;
  bar_->setPostfix(postfix);
}

void Progress::write(const std::string& text) {
  if (bar_) {
    bar_->write(text);
  } else {
    loggerCallback_(text);
  }
}

// 50 of 200 bytes gives 25.0; the result can exceed 100 when more than the total was reported.
double Progress::getPercentage() const {
  if (!totalSize_) return 0.0;
  return static_cast<double>(transferred_) * 100.0 / static_cast<double>(*totalSize_);
}

// In bar mode lastLogTime_ and lastLogBytes_ never move, so this is the average since creation.
double Progress::getSpeed() const {
  const double elapsed = clock_() - lastLogTime_;
  if (elapsed <= 0 || transferred_ <= lastLogBytes_) return 0.0;
  return static_cast<double>(transferred_ - lastLogBytes_) / elapsed;
}

double Progress::getElapsedTime() const { return clock_() - startTime_; }

// Uses the average rate since the start: 100 of 400 bytes after 10 s gives 10 bytes/s and 30 s
// left; max() keeps it at 0 once past the total.
double Progress::getRemainingTime() const {
  const double elapsed = getElapsedTime();
  if (!totalSize_ || transferred_ <= 0 || elapsed <= 0) return std::numeric_limits<double>::infinity();
  const double rate = static_cast<double>(transferred_) / elapsed;
  return std::max(0.0, static_cast<double>(*totalSize_ - transferred_) / rate);
}

std::string Progress::getFormattedSpeed() const {
  const double speed = getSpeed();
  return _f("{}/sec", speed <= 0 ? std::string("0") : sizeFormatter_(static_cast<int64_t>(speed)));
}

void Progress::finishBar(bool complete) {
  if (!bar_) return;
  // Taken out first, so the bar is closed at most once and later calls see no bar even if closing
  // throws.
  std::unique_ptr<ProgressBar> bar = std::move(bar_);
  try {
    // A completed transfer tops the count up to the total so the bar is left full.
    if (complete && totalSize_ && bar->count() < *totalSize_) bar->update(*totalSize_ - bar->count());
    bar->refresh();
    bar->close();
  } catch (const std::exception& e) {
    logger().debug("Error while closing the progress bar: {}", e.what());
  }
}

}  // namespace ovd::console
