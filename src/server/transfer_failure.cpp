#include "server/transfer_failure.h"

#include <system_error>

#include "content/errors.h"
#include "http/errors.h"
#include "share/server_session.h"

namespace ovd::server {

TransferFailure classifyTransferFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const content::FolderChangedException& e) {
    TransferFailure f{"folder-changed",
              e.what(),
              {std::string("\u26a0\ufe0f  TRANSFER ABORTED: ") + e.what(),
               "The shared folder contents changed during the transfer.",
               "Please ensure the folder contents remain stable and try sharing again."}};
    f.filePath = e.filePath();
    return f;
  } catch (const content::ContentChangedError& e) {
    return {"content-changed",
            e.what(),
            {std::string("\u26a0\ufe0f  TRANSFER ABORTED: ") + e.what(),
             "The shared file changed during the transfer.",
             "Please keep the file unchanged and share it again."}};
  } catch (const http::ClientDisconnected&) {
    return {"connection-lost", "Connection lost", {"Connection disconnected, wait retrying."}};
  } catch (const share::SupersededDownloadError&) {
    return {"connection-lost", "Connection lost", {"Connection disconnected, wait retrying."}};
  } catch (const std::system_error&) {
    return {"connection-closed", "User closed connection", {"User closes the connection, please try again."}};
  } catch (const std::exception& e) {
    return {"unknown", e.what(), {}};
  } catch (...) {
    return {"unknown", "unknown error", {}};
  }
}

}  // namespace ovd::server
