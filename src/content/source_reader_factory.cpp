#include "content/source_reader_factory.h"

#include "console/i18n.h"
#include "content/errors.h"
#include "content/file_source_reader.h"
#include "content/http_file_system.h"
#include "content/local_file_system.h"
#include "content/stdin_source_reader.h"
#include "content/virtual_file_system.h"
#include "content/zip_dir_source_reader.h"
#include "core/env.h"
#include "core/logging.h"
#include "core/ovd_event.h"

namespace ovd::content {

namespace {

core::Logger log() { return core::getLogger("ovd.content.reader"); }

core::Value pathValue(const SourcePath& path) {
  // A list becomes an array of its paths for the event payload.
  if (const auto* single = std::get_if<std::string>(&path)) return *single;
  core::Array items;
  for (const auto& p : std::get<std::vector<std::string>>(path)) items.emplace_back(p);
  return items;
}

core::Value nameValue(const DownloadName& name) {
  if (const auto* text = std::get_if<std::string>(&name)) return *text;
  if (const auto* fn = std::get_if<std::function<std::string()>>(&name); fn && *fn) {
    // The callable is put in the payload by reference, so building the payload does not call it.
    return core::Value::reference<const std::function<std::string()>>(fn);
  }
  return nullptr;
}

// A folder (or a virtual folder of several paths) as a ZIP archive; a single
// file as itself.
std::shared_ptr<SourceReader> readerFor(std::shared_ptr<FileSystem> fs, const DownloadName& fileName,
                                        const std::optional<std::string>& compression, bool flatRoot,
                                        SourceReaderProgressReporter* progressReporter) {
  const std::string root = fs->rootPath();
  if (fs->rootIsDir()) {
    // An explicit compression wins; otherwise READER_FOLDER_COMPRESSION is used, and "store"
    // whenever the result is empty.
    std::string mode = compression.value_or(core::getEnv("READER_FOLDER_COMPRESSION", "store"));
    if (mode.empty()) mode = "store";
    return std::make_shared<ZipDirSourceReader>(root, fileName, mode, std::nullopt, std::move(fs), flatRoot,
                                                progressReporter);
  }
  return std::make_shared<FileSourceReader>(root, fileName, std::move(fs));
}

}  // namespace

std::shared_ptr<SourceReader> build(const SourcePath& path, const DownloadName& fileName,
                                    const std::optional<std::string>& compression,
                                    const ExcludeFilter& excludeFilter,
                                    SourceReaderProgressReporter* progressReporter, bool stdinCache) {
  // The policy and the exclude filter are passed by address and live in this stack frame, so
  // subscribers may use them only during trigger.
  ReaderPolicy policy;
  core::Payload payload{
      {"path", pathValue(path)},
      {"fileName", nameValue(fileName)},
      {"compression", compression ? core::Value(*compression) : core::Value()},
      {"excludeFilter", core::Value::reference<const ExcludeFilter>(&excludeFilter)},
      {"progressReporter", progressReporter ? core::Value::reference(progressReporter) : core::Value()},
      {"stdinCache", stdinCache},
      {"readerPolicy", core::Value::reference(&policy)},
  };
  core::OvdEvent::sourceReaderCreate.trigger(payload);
  // A subscriber's reader replaces every built-in choice, even for "-".
  if (policy.reader) {
    log().debug("Using the reader supplied by a sourceReaderCreate subscriber");
    return policy.reader;
  }

  if (const auto* list = std::get_if<std::vector<std::string>>(&path)) {
    // An empty list is rejected before any file system is built. Several paths always pass
    // flatRoot true; a single path passes false.
    if (list->empty()) throw InvalidArgumentError(console::_("Path list is empty"));
    return readerFor(std::make_shared<VirtualFileSystem>(*list, "archive", nullptr, excludeFilter), fileName,
                     compression, true, progressReporter);
  }
  const std::string& single = std::get<std::string>(path);
  if (single == "-") return std::make_shared<StdinSourceReader>(fileName, stdinCache);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  if (single.rfind("vfs://", 0) == 0) {
    return readerFor(std::make_shared<HTTPFileSystem>(single, 30.0, excludeFilter), fileName, compression,
                     false, progressReporter);
  }
  return readerFor(std::make_shared<LocalFileSystem>(single, excludeFilter), fileName, compression, false,
                   progressReporter);
}

}  // namespace ovd::content
