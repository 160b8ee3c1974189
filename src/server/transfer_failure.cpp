/*
 * Turns the exception that ended a transfer into a TransferFailure by rethrowing it and matching
 * its type, giving a reason code, the event's error text and the console lines for the sender.
 */
#include "server/transfer_failure.h"

#include <system_error>

#include "console/i18n.h"
#include "content/errors.h"
#include "http/errors.h"
#include "share/server_session.h"

namespace ovd::server {

TransferFailure classifyTransferFailure(std::exception_ptr error) {
  // Handlers are tried in order, so the content and connection types must stay ahead of
  // std::system_error and std::exception, which would otherwise take any of them that derive from
  // those.
  try {
    std::rethrow_exception(error);
  } catch (const content::FolderChangedException& e) {
    TransferFailure f{"folder-changed",
              e.what(),
              {console::_f("\u26a0\ufe0f  TRANSFER ABORTED: {}", e.what()),
               console::_("The shared folder contents changed during the transfer."),
               console::_("Please ensure the folder contents remain stable and try sharing again.")}};
    // Only a folder change records which file changed.
    f.filePath = e.filePath();
    return f;
  } catch (const content::ContentChangedError& e) {
    return {"content-changed",
            e.what(),
            {console::_f("\u26a0\ufe0f  TRANSFER ABORTED: {}", e.what()),
             console::_("The shared file changed during the transfer."),
             console::_("Please keep the file unchanged and share it again.")}};
  } catch (const http::ClientDisconnected&) {
    // A client disconnect and a superseded download both count as a lost connection and print the
    // same line.
    return {"connection-lost", "Connection lost", {console::_("Connection disconnected, wait retrying.")}};
  } catch (const share::SupersededDownloadError&) {
    return {"connection-lost", "Connection lost", {console::_("Connection disconnected, wait retrying.")}};
  } catch (const std::system_error&) {
    return {"connection-closed",
            "User closed connection",
            {console::_("User closes the connection, please try again.")}};
  } catch (const std::exception& e) {
    // Unrecognised errors keep their message but give no console lines.
    return {"unknown", e.what(), {}};
  } catch (...) {
    return {"unknown", "unknown error", {}};
  }
}

}  // namespace ovd::server
