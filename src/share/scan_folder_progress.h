// Shows the scan a folder reader makes before a share starts, so that a large
// folder does not sit silent until the link appears.
//
// On an interactive command line: a bar "Scanning folder" counting entries
// (thousands separators, no total) with "Scanned {size}" once bytes are
// known, erased when the scan ends. Elsewhere (the window, a log, a pipe):
// one line "Scanning folder. Calculating size may take some time..." at the
// start and nothing else. Calls before start() and after finish() do nothing.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "content/source_reader.h"
#include "content/source_reader_factory.h"

namespace ovd::console {
class ProgressBar;
}

namespace ovd::share {

class ScanFolderProgressReporter : public content::SourceReaderProgressReporter {
 public:
  struct Options {
    bool useBar = false;
    // Receives the single line (default util::flushPrint).
    std::function<void(const std::string&)> output;
    // Where the bar draws and how wide it is (defaults: standard error).
    std::function<void(std::string_view)> barOutput;
    std::function<int()> columns;
  };

  // One for folder-like input only: a list of paths, or a local folder (not
  // "vfs://"); "-" and single files get none. The bar is used on an
  // interactive command line (command-line mode, standard error a terminal).
  static std::unique_ptr<ScanFolderProgressReporter> create(const content::SourcePath& path);
  static std::unique_ptr<ScanFolderProgressReporter> create(const content::SourcePath& path, bool useBar);

  explicit ScanFolderProgressReporter(Options options);
  ~ScanFolderProgressReporter() override;

  void start(const std::string& operation, std::optional<uint64_t> total = std::nullopt,
             const std::string& unit = "items") override;
  void advance(uint64_t amount = 1, std::optional<uint64_t> processedBytes = std::nullopt) override;
  void finish() override;

 private:
  Options options_;
  std::mutex mutex_;  // guards everything below
  bool started_ = false;
  bool finished_ = false;
  std::unique_ptr<console::ProgressBar> bar_;
};

}  // namespace ovd::share
