// Follows a collection of shares: downloads every item newer than the last
// one recorded in the output folder's ".ovd-state", once or continuously.
#pragma once

#include <functional>
#include <string>

#include "download/download_request.h"
#include "download/downloader.h"

namespace ovd::download {

class CollectionDownloadFollower {
 public:
  inline static constexpr int POLL_SECONDS = 2;

  // Follows `request.url` into the folder `request.output` (which must exist)
  // with the request's credentials, `resume` and `follow`; `logCallback`
  // receives the status lines.
  CollectionDownloadFollower(DownloadRequest request, std::function<void(const std::string&)> logCallback);

  // Whether `url` answers as a collection ("X-OVD-Resource-Type: collection").
  static bool isCollection(const std::string& url, const DownloadAuth& credentials);
  // One pass, or passes until interrupted with "follow". False when the
  // address stopped answering as a collection.
  bool run();

 private:
  DownloadRequest request_;
  std::function<void(const std::string&)> log_;
};

}  // namespace ovd::download
