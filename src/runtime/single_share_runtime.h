// The foreground runtime: one share, one tunnel, one server, all ended
// together. It opens the tunnel, prepares the server session, prints the
// link, serves until the share ends and reports the share's life.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "share/process_sharing.h"
#include "share/server_session.h"

namespace ovd::server {
class MultiShareServer;
}

namespace ovd::runtime {

class SingleShareRuntime : public share::ShareRuntime {
 public:
  int run(share::ShareRequest& request, share::ShareExecutionContext& context,
          std::shared_ptr<content::SourceReader> reader, std::optional<uint64_t> size, bool torDetected) override;

 private:
  int runServerShare(share::ShareRequest& request, share::ShareExecutionContext& context,
                     std::shared_ptr<content::SourceReader> reader, std::optional<uint64_t> size,
                     const std::string& uid, bool torDetected);
  // Builds the server configuration and fills the session.
  std::shared_ptr<share::ServerSession> prepareServerSession(share::ShareRequest& request,
                                                             share::ShareExecutionContext& context,
                                                             std::shared_ptr<content::SourceReader> reader,
                                                             const std::string& uid, int port,
                                                             const std::string& domain, bool torDetected,
                                                             config::NetworkPolicy networkPolicy);
  void emitShareLink(const share::ShareRequest& request, share::ShareExecutionContext& context, const std::string& uid,
                     const std::string& link, const content::SourceReader& reader, std::optional<uint64_t> size,
                     const std::string& tunnelType);
};

}  // namespace ovd::runtime
