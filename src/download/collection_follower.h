// Follows a collection of shares: downloads every item newer than the last
// one recorded in the output folder's ".ovd-state", once or continuously.
#pragma once

#include <functional>
#include <string>

#include "core/value.h"
#include "download/downloader.h"

namespace ovd::download {

class CollectionDownloadFollower {
 public:
  inline static constexpr int POLL_SECONDS = 2;

  // `args` as for processDownload; `logCallback` receives the status lines.
  CollectionDownloadFollower(const core::Object& args, std::function<void(const std::string&)> logCallback);

  // Whether `url` answers as a collection ("X-OVD-Resource-Type: collection").
  static bool isCollection(const std::string& url, const DownloadAuth& credentials);
  // One pass, or passes until interrupted with "follow". False when the
  // address stopped answering as a collection.
  bool run();

 private:
  core::Object args_;
  std::function<void(const std::string&)> log_;
};

// The credentials of the command's arguments.
DownloadAuth downloadAuthFromArgs(const core::Object& args);

}  // namespace ovd::download
