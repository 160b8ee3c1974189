/*
 * Runs one download request from the command line. processDownload checks the options, asks the
 * server with a HEAD whether the link is a collection, and either hands it to
 * CollectionDownloadFollower or downloads the single file with OvdDownloader. The follower lists
 * the collection's items, downloads each one whose sequence number exceeds the last one seen, and
 * records that number per collection in ".ovd-state" in the output folder, so a later run
 * continues where the previous one stopped. With follow it polls again every POLL_SECONDS. Every
 * failure becomes exit status 1 with a printed message.
 */
#include "download/process_download.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "console/i18n.h"
#include "content/errors.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "core/logging.h"
#include "crypto/signing.h"
#include "download/collection_follower.h"
#include "download/download_names.h"
#include "util/http_session.h"
#include "util/report.h"

namespace ovd::download {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string originOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

util::HTTPHeaders basicAuth(const DownloadAuth& auth) {
  util::HTTPHeaders headers;
  if (auto authorization = auth.authorizationHeader()) headers.set("Authorization", *authorization);
  return headers;
}

}  // namespace

CollectionDownloadFollower::CollectionDownloadFollower(DownloadRequest request,
                                                       std::function<void(const std::string&)> logCallback)
    : request_(std::move(request)), log_(std::move(logCallback)) {}

// Any failure other than a user interrupt counts as not a collection, so the caller falls through
// to a single-file download.
bool CollectionDownloadFollower::isCollection(const std::string& url, const DownloadAuth& credentials) {
  util::HTTPSession session;
  util::RequestOptions options;
  options.headers = basicAuth(credentials);
  options.totalTimeout = 15s;
  options.connectTimeout = 15s;
  try {
    auto reply = session.request("HEAD", withoutFragment(url), options);
    return reply.headers.get("X-OVD-Resource-Type") == "collection";
  } catch (const core::UserInterrupt&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

bool CollectionDownloadFollower::run() {
  // Trailing slashes are stripped from the state key, so "…/c/" and "…/c" share one entry.
  const std::string url = withoutFragment(request_.url);
  std::string key = url;
  while (!key.empty() && key.back() == '/') key.pop_back();
  fs::path folder = request_.output.value_or(".");
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw DownloadError(console::_("Collection downloads require --output to be an existing directory"));
  const fs::path statePath = folder / ".ovd-state";
  core::Object state;
  // A missing, unreadable or non-object state file starts empty, so lastSeen stays 0 and every
  // item with a positive seq is downloaded.
  if (std::ifstream in(statePath); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      auto parsed = core::parseJSON(text);
      if (parsed.isObject()) state = parsed.asObject();
    } catch (const std::exception&) {
    }
  }
  int64_t lastSeen = 0;
  if (const core::Value* v = state.find(key); v && v->isInt()) lastSeen = v->asInt();

  const DownloadAuth auth = request_.credentials();
  const bool follow = request_.follow;
  const bool resume = request_.resume;
  util::HTTPSession session;
  while (true) {
    util::RequestOptions options;
    options.headers = basicAuth(auth);
    options.totalTimeout = 15s;
    options.connectTimeout = 15s;
    auto reply = session.request("GET", url, options);
    // Checked before the status, so a reply not marked as a collection returns false without an
    // error even on a failing status.
    if (reply.headers.get("X-OVD-Resource-Type") != "collection") return false;
    if (!reply.ok()) throw DownloadError(console::_f("Collection request failed: HTTP {}", reply.status));
    core::Value document = core::parseJSON(reply.body);
    const core::Value* items = document.isObject() ? document.asObject().find("items") : nullptr;
    if (items && items->isArray()) {
      for (const auto& item : items->asArray()) {
        if (!item.isObject()) continue;
        const core::Value* seq = item.asObject().find("seq");
        const core::Value* link = item.asObject().find("link");
        // Items are taken in the order listed; since lastSeen becomes each downloaded item's seq,
        // an item listed after a higher seq is skipped in this pass.
        if (!seq || !seq->isInt() || !link || !link->isString() || seq->asInt() <= lastSeen) continue;
        // Credentials go only to the collection's own origin.
        DownloadAuth itemAuth = originOf(link->asString()) == originOf(url) ? auth : DownloadAuth{};
        DownloaderCallbacks callbacks;
        callbacks.logger = log_;
        OvdDownloader downloader(callbacks);
        std::string written = downloader.downloadFile(link->asString(), folder.string(), resume, itemAuth);
        // lastSeen only advances after downloadFile returns, so a failed item throws and is
        // retried on the next run.
        lastSeen = seq->asInt();
        state.set(key, lastSeen);
        // The state is written to a temporary file named with the process id and renamed over the
        // old one, so an interrupted write leaves the previous state intact.
        const std::string temp = statePath.string() + ".tmp" + std::to_string(::getpid());
        {
          std::ofstream out(temp, std::ios::trunc);
          out << core::dumpJSON(state, 2);
          if (!out) throw DownloadError(console::_f("Cannot write {}", temp));
        }
        fs::rename(temp, statePath);
        log_(console::_f("Downloaded: {}", written));
      }
    }
    if (!follow) return true;
    // Sleeping in 100 ms slices lets an interrupt end the wait within about a tenth of a second.
    for (int i = 0; i < POLL_SECONDS * 10; ++i) {
      if (core::interruptRequested()) throw core::UserInterrupt();
      std::this_thread::sleep_for(100ms);
    }
  }
}

int processDownload(const DownloadRequest& request, const std::optional<util::ProxyConfig>& proxy) {
  const bool toStdout = request.toStdout;
  // With stdout output, status lines go to standard error so they never mix with the downloaded
  // bytes.
  auto print = [toStdout](const std::string& line) {
    if (toStdout)
      util::flushPrintErr(line);
    else
      util::flushPrint(line);
  };
  if (toStdout && request.follow) {
    print(console::_("--follow cannot be used with --stdout"));
    return 1;
  }
  const std::string& url = request.url;
  const std::optional<std::string>& output = request.output;
  if (output && !toStdout) {
    std::error_code ec;
    // An existing folder is checked itself, otherwise its parent: "out/file.bin" needs "out" to
    // exist, while a bare "file.bin" has an empty parent and passes.
    fs::path dir = fs::is_directory(*output, ec) ? fs::path(*output) : fs::path(*output).parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
      print(console::_f("Output directory does not exist: {}", dir.string()));
      return 1;
    }
  }
  DownloaderCallbacks callbacks;
  callbacks.logger = print;
  OvdDownloader downloader(callbacks);
  downloader.setProxy(proxy);
  try {
    const DownloadAuth auth = request.credentials();
    if (CollectionDownloadFollower::isCollection(url, auth)) {
      CollectionDownloadFollower follower(request, print);
      // A follower that finds the GET reply no longer marked as a collection gives exit status 1.
      return follower.run() ? 0 : 1;
    }
    std::string written =
        downloader.downloadFile(url, toStdout ? "-" : output.value_or(""), request.resume, auth);
    print(toStdout ? console::_("Download complete") : console::_f("Downloaded: {}", written));
    // close also stops the transfer's status polling.
    downloader.close();
    return 0;
  } catch (const content::FolderChangedException& e) {
    downloader.close();
    print(e.what());
    print("");
    print(console::_("The shared folder contents changed during the transfer."));
    print(console::_("Please contact the person who shared the file and ask them to share it again."));
    return 1;
  } catch (const core::UserInterrupt&) {
    downloader.close();
    print(console::_("Download failed: interrupted"));
    return 1;
  } catch (const std::exception& e) {
    downloader.close();
    // The same message also goes to the debug log.
    core::getLogger("ovd.download").debug("Download failed: {}", e.what());
    print(console::_f("Download failed: {}", e.what()));
    return 1;
  }
}

}  // namespace ovd::download
