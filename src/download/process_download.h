// The `download` command.
#pragma once

#include <optional>

#include "download/download_request.h"
#include "util/proxy.h"

namespace ovd::download {

// Downloads what `request` names: a collection (followed with `follow`) or
// one link; status lines go to standard output, or to standard error with
// `toStdout`. Requests go through `proxy` when given. Returns the exit
// status (0 or 1).
int processDownload(const DownloadRequest& request,
                    const std::optional<util::ProxyConfig>& proxy = std::nullopt);

}  // namespace ovd::download
