#include "share/process_sharing.h"

#include <unistd.h>

#include <filesystem>

#include "config/settings.h"
#include "console/i18n.h"
#include "content/errors.h"
#include "content/exclude_filter.h"
#include "content/source_reader.h"
#include "content/source_reader_factory.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/ovd_event.h"
#include "share/qr_code.h"
#include "share/scan_folder_progress.h"
#include "storage/atomic_file.h"

namespace ovd::share {
namespace {


bool isLocalFolder(const ShareRequest& request) {
  if (!request.file.isString()) return false;
  const std::string& p = request.file.asString();
  if (p == "-" || p.rfind("vfs://", 0) == 0) return false;
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Unsubscribes its observer when processSharing returns, whatever the outcome.
struct ScopedSubscription {
  const core::Event& event;
  core::Observer observer;
  ~ScopedSubscription() { event.unsubscribe(observer); }
};

int interrupted(ShareExecutionContext& context) {
  context.reporter.output("");
  context.reporter.output(console::_("Exiting on user request (Ctrl+C)..."));
  core::OvdEvent::applicationInterrupted.trigger({{"reason", "user-interrupt"}});
  return 0;
}

}  // namespace

void onShareLink(const ShareRequest& request, ShareExecutionContext& context, const std::string& uid) {
  if (context.session && !uid.empty() && uid != context.session->id) return;
  if (!context.result) return;
  const std::string link = context.result->link;
  const auto& out = context.reporter;

  if (request.invite) {
    out.output(console::_("Opening invite page in browser..."));
    config::SettingsGetter::instance().getFeatureManager().invite(link);
  }

  const bool qrToFile = request.qr.isString() && !request.qr.asString().empty();
  if (qrToFile || (request.qr.isBool() && request.qr.asBool())) {
    try {
      if (qrToFile) {
        saveQRImage(link, request.qr.asString(), 5);
        out.output(console::_f("QR code saved to: {}", request.qr.asString()));
      } else {
        out.output("");
        out.output(console::_("QR Code:"));
        out.output("");
        for (const auto& line : renderQRTerminal(link)) out.output(line);
        out.output("");
      }
    } catch (const std::exception& e) {
      out.output(console::_f("Error generating QR code: {}", e.what()));
    }
  }

  if (request.json) {
    const std::string& target = *request.json;
    try {
      std::string text = core::dumpJSON(util::toDict(*context.result, /*snakeKeys=*/true), 2) + "\n";
      storage::replaceFileAtomically(target, text, 0600);
      out.output(console::_f("Sharing information saved to {}", target));
    } catch (const std::exception& e) {
      out.output(console::_f("Failed to write JSON file: {}", e.what()));
      out.sendException(std::current_exception(), e.what());
    }
  }
}

int processSharing(ShareRequest& request, ShareExecutionContext& context) {
  const auto& out = context.reporter;
  if (request.file.isNull() || (request.file.isArray() && request.file.asArray().empty())) {
    out.output(console::_("Error: Please select a file or folder to share"));
    return 1;
  }
  ScopedSubscription link{core::OvdEvent::shareLinkCreate, core::makeObserver([&](const core::Payload& p) {
                            const core::Value& uid = p.get("uid");
                            onShareLink(request, context, uid.isString() ? uid.asString() : "");
                          })};
  link.event.subscribe(link.observer);

  try {
    auto& settings = config::SettingsGetter::instance();
    if (request.upload && !settings.hasUploadSupport()) {
      out.output(
          console::_("Error: Upload functionality requires Upload addon (not included in this build)"));
      return 1;
    }
    if (context.isStopRequested()) return 0;
    if (request.vfs) {
      out.output(
          console::_("Error: remote file-system shares are not available in this version of ovd yet."));
      return 1;
    }
    if (!settings.isCLIMode()) {
      out.output(console::_("If a firewall notification appears, please allow the application to connect."));
      out.output("");
    }
    if (isLocalFolder(request)) {
      out.output(console::_(
          "\U0001f4c1 Sharing folder as ZIP - please keep folder contents unchanged during transfer"));
      out.output("");
    }

    content::ExcludeFilter filter;
    if (request.exclude) filter = content::ExcludeFilter(*request.exclude);
    content::SourcePath source;
    if (request.file.isString()) {
      source = request.file.asString();
    } else {
      source = request.paths();
    }
    content::DownloadName name;
    if (request.fileName) name = *request.fileName;
    auto scanProgress = ScanFolderProgressReporter::create(source);
    auto reader =
        content::build(source, name, std::nullopt, filter, scanProgress.get(), request.stdinCache != "off");
    scanProgress.reset();
    std::optional<uint64_t> size = reader->size();
    if (context.isStopRequested()) return 0;

    if (request.e2ee) {
      out.output(console::_("\U0001f510 End-to-end encryption enabled"));
      out.output("");
    }
    // Tor detection arrives with the Tor checks; until then no proxy counts as Tor.
    const bool torDetected = false;
    if (context.isStopRequested()) return 0;
    if (!context.runtime) {
      out.output(console::_("Error: Sharing is not available in this version of ovd yet."));
      return 1;
    }
    return context.runtime->run(request, context, reader, size, torDetected);
  } catch (const core::UserInterrupt&) {
    return interrupted(context);
  } catch (const content::InvalidArgumentError& e) {  // bad exclusion pattern, empty list
    out.output(console::_f("Error: {}", e.what()));
    return 1;
  } catch (const content::NotAvailableError& e) {
    out.output(console::_f("Error: {}", e.what()));
    return 1;
  }
}

}  // namespace ovd::share
