// The front half of every share: validate, build the content reader, print
// the summary and hand the share to its runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "share/share_model.h"
#include "share/share_request.h"

namespace ovd::content {
class SourceReader;
}

namespace ovd::share {

// Serves one share until it ends; returns the exit status.
class ShareRuntime {
 public:
  virtual ~ShareRuntime() = default;
  virtual int run(ShareRequest& request, ShareExecutionContext& context, std::shared_ptr<content::SourceReader> reader,
                  std::optional<uint64_t> size, bool torDetected) = 0;
};

// Returns the exit status. While it runs, the share's link events produce
// the invite page, the QR code and the --json file for this share only.
int processSharing(ShareRequest& request, ShareExecutionContext& context);

// What happens when a share's link is known: invite page, QR code (terminal
// or image file) and the --json file (written to a temporary name and
// renamed). Exposed for tests; processSharing subscribes it.
void onShareLink(const ShareRequest& request, ShareExecutionContext& context, const std::string& uid);

}  // namespace ovd::share
