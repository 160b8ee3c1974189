// Chooses the reader for a share source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "content/exclude_filter.h"
#include "content/source_reader.h"

namespace ovd::content {

// A single path ("-" for standard input, "vfs://..." for a remote folder) or a
// list of paths shared together.
using SourcePath = std::variant<std::string, std::vector<std::string>>;

// The slot a sourceReaderCreate subscriber fills to supply its own reader.
struct ReaderPolicy {
  std::shared_ptr<SourceReader> reader;
};

// Triggers the sourceReaderCreate event ("/source/reader/create") with the
// payload keys "path" (text or array), "fileName" (text, a reference to the
// callable, or null), "compression" (text or null), "excludeFilter"
// (reference to const ExcludeFilter), "progressReporter" (reference or null),
// "stdinCache" (bool) and "readerPolicy" (reference to ReaderPolicy); a
// reader placed in the policy is returned as it is. Otherwise: "-" gives a
// StdinSourceReader; an empty list throws InvalidArgumentError "Path list is
// empty"; a list of paths gives a ZipDirSourceReader over a VirtualFileSystem
// with root "archive" and members at the top of the archive ("archive.zip");
// a folder (local, or remote "vfs://...") gives a ZipDirSourceReader whose
// compression is `compression`, else READER_FOLDER_COMPRESSION, else "store";
// a file gives a FileSourceReader on a file system rooted at the file ("Not a
// file: {path}" when it is neither file nor folder). The exclusion filter
// applies to every file system built here.
std::shared_ptr<SourceReader> build(const SourcePath& path, const DownloadName& fileName = {},
                                    const std::optional<std::string>& compression = std::nullopt,
                                    const ExcludeFilter& excludeFilter = {},
                                    SourceReaderProgressReporter* progressReporter = nullptr,
                                    bool stdinCache = true);

}  // namespace ovd::content
