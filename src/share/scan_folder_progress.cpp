/*
 * Builds the progress reporter for folder scans: create decides whether the input is folder-like
 * and whether to draw a bar, then start, advance and finish drive either a single printed line or
 * a console ProgressBar. All three take one mutex, and the started_ and finished_ flags limit work
 * to the span between the first start and the first finish. The destructor calls finish, so a bar
 * is closed even if the reader never ends the scan itself.
 */
#include "share/scan_folder_progress.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "config/settings.h"
#include "console/i18n.h"
#include "console/progress_bar.h"
#include "core/logging.h"
#include "util/report.h"
#include "util/sizes.h"

namespace ovd::share {
namespace {

// 1234567 -> "1,234,567".
std::string withThousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: for "1234567"
    // (size 7) that is at i = 1 and i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

bool isFolderLike(const content::SourcePath& path) {
  // A list of paths counts as folder-like without looking at its entries.
  if (std::holds_alternative<std::vector<std::string>>(path)) return true;
  const std::string& p = std::get<std::string>(path);
  if (p == "-" || p.rfind("vfs://", 0) == 0) return false;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::unique_ptr<ScanFolderProgressReporter> ScanFolderProgressReporter::create(const content::SourcePath& path) {
  // isatty returns 1 only when standard error is a terminal, so redirected output gets the single
  // line instead of a bar.
  return create(path, config::SettingsGetter::instance().isCLIMode() && ::isatty(STDERR_FILENO) == 1);
}

std::unique_ptr<ScanFolderProgressReporter> ScanFolderProgressReporter::create(const content::SourcePath& path,
                                                                              bool useBar) {
  if (!isFolderLike(path)) return nullptr;
  Options options;
  options.useBar = useBar;
  return std::make_unique<ScanFolderProgressReporter>(std::move(options));
}

ScanFolderProgressReporter::ScanFolderProgressReporter(Options options) : options_(std::move(options)) {
  if (!options_.output) options_.output = [](const std::string& line) { util::flushPrint(line); };
}

ScanFolderProgressReporter::~ScanFolderProgressReporter() { finish(); }

void ScanFolderProgressReporter::start(const std::string&, std::optional<uint64_t>, const std::string&) {
  std::lock_guard lock(mutex_);
  // Only the first start acts; a start after finish does nothing.
  if (started_ || finished_) return;
  started_ = true;
  if (!options_.useBar) {
    // Without a bar, bar_ stays empty and advance returns early, so this line is all that is
    // shown.
    options_.output(console::_("Scanning folder. Calculating size may take some time..."));
    return;
  }
  console::ProgressBar::Options bar;
  bar.description = console::_("Scanning folder");
  // start's total and unit arguments are ignored; the bar counts entries with no known total.
  bar.format = std::string(console::ProgressBar::UNKNOWN_SIZE_FORMAT);
  bar.formatter = withThousands;
  bar.unit = "entry";
  // The bar is erased when closed instead of left on screen.
  bar.leave = false;
  if (options_.barOutput) bar.output = options_.barOutput;
  if (options_.columns) bar.columns = options_.columns;
  // A bar that cannot be built is logged at debug level and the scan goes on; with bar_ empty,
  // advance and finish only update the flags.
  try {
    bar_ = std::make_unique<console::ProgressBar>(std::move(bar));
  } catch (const std::exception& e) {
    core::getLogger("ovd.share").debug("Scan progress bar unavailable: {}", e.what());
  }
}

void ScanFolderProgressReporter::advance(uint64_t amount, std::optional<uint64_t> processedBytes) {
  std::lock_guard lock(mutex_);
  if (!started_ || finished_ || !bar_) return;
  // The size postfix is set only once some bytes are known.
  if (processedBytes && *processedBytes > 0) {
    bar_->setPostfix(" " + fmt::format(fmt::runtime(console::_("Scanned {}")),
                                       util::formatSize(static_cast<int64_t>(*processedBytes))),
                     false);
  }
  // amount is added to the count; it is not a running total.
  bar_->update(static_cast<int64_t>(amount));
}

void ScanFolderProgressReporter::finish() {
  std::lock_guard lock(mutex_);
  if (!started_ || finished_) return;
  // The flag is set before closing, so a second finish, including the one in the destructor,
  // returns at once.
  finished_ = true;
  if (bar_) bar_->close();
  bar_.reset();
}

}  // namespace ovd::share
