/*
 * Serves every share of a MultiShareServer over HTTP. Each request is matched to a session by its
 * first path segment, authenticated, checked against the peer-to-peer policy and the views'
 * guards, and then handed to a view route or to the built-in download, event-stream, page or
 * static route. A download plans its range, is admitted under the download limit, registers with
 * the session's stores, streams the content by sendfile, plainly or sealed, may wait for an
 * acknowledgement, and is unregistered through one cleanup. Per-request members are reset at the
 * start of handle(), so nothing carries over between requests on a kept-alive connection.
 */
#include "server/download_handler.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "config/settings.h"
#include "console/i18n.h"
#include "console/progress.h"
#include "content/checksum_pipeline.h"
#include "content/errors.h"
#include "content/source_reader.h"
#include "content/transfer_checksum.h"
#include "core/env.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "core/version.h"
#include "crypto/chunk_sealer.h"
#include "crypto/digest.h"
#include "crypto/e2ee.h"
#include "http/errors.h"
#include "http/range_resolver.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/sse.h"
#include "http/static_files.h"
#include "http/template_mixin.h"
#include "http/url.h"
#include "server/access_log.h"
#include "server/auth_mixin.h"
#include "server/injected_faults.h"
#include "server/share_server.h"
#include "server/transfer_failure.h"
#include "server/transfer_plan.h"
#include "server/user_agent.h"
#include "server/views.h"
#include "util/record.h"
#include "util/report.h"
#include "util/sizes.h"

namespace ovd::server {
namespace {

using Clock = std::chrono::steady_clock;
// How long a download that completes its logical download waits for the recipient's
// acknowledgement before it is counted anyway.
constexpr std::chrono::seconds ACK_WAIT{5};
// The bound on a POST body, 5,242,880 bytes, applies both to a declared Content-Length and to a
// body read chunked.
constexpr size_t MAX_POST_BODY_SIZE = 5242880;
// Bytes per sendfile step of an unhashed plain transfer.
constexpr uint64_t FILE_SEND_STEP = 4 * 1024 * 1024;

core::Logger log() { return core::getLogger("ovd.server"); }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class DownloadHandler : public http::ConnectionHandler,
                        private http::SSEMixin,
                        private AuthMixin,
                        public http::PathResolverMixin,
                        public ViewHost {
 public:
  // Each view is built against this handler and mounts its routes into it. forbidden_ is one
  // stored RouteHandler, so isPolicyControlled can recognise it with sameAs.
  explicit DownloadHandler(std::shared_ptr<MultiShareServer> server)
      : server_(std::move(server)), forbidden_(http::RouteHandler::method(this, &DownloadHandler::forbidden)) {
    views_ = createViews(*this);
    for (auto& view : views_) view->mount(*this);
  }

  // ViewHost
  const http::Request& currentRequest() const override { return *request_; }
  std::shared_ptr<share::ServerSession> currentSession() const override { return session_; }
  MultiShareServer& shareServer() const override { return *server_; }
  core::Object clientInfo() const override { return core::Object{{"userAgent", userAgent_}, {"domain", host_}}; }
  const core::Value& jsonBody() const override { return body_; }
  http::RouteHandler policyForbiddenHandler() override { return forbidden_; }

  // Date carries the local "YYYY-MM-DD HH:MM:SS" stamp from localTimestamp.
  void afterStatusLine(http::Response& response) override { response.addHeader("Date", localTimestamp()); }

  void beforeEndHeaders(http::Response& response) override {
    response.addHeader("Server", "OVD Server/" + core::publicVersion());
    response.addHeader("OVD-Server", core::publicVersion());
    response.addHeader("OVD-DownloadId", downloadId_);
    // Content headers are sent only after the path resolved to a session, so a 404 for an unknown
    // share discloses no file details.
    if (session_) {
      const auto& reader = session_->reader;
      auto size = reader ? reader->size() : std::nullopt;
      response.addHeader("Last-Modified", localTimestamp());
      // Byte ranges and the ETag are advertised together, and only when the reader supports ranges
      // and its size is known.
      if (reader && reader->supportsRange() && size) {
        response.addHeader("Accept-Ranges", "bytes");
        response.addHeader("ETag", server_->entityTag());
      }
      if (reader) {
        response.addHeader("OVD-FileName", http::urlEncode(reader->contentName(), ""));
        response.addHeader("OVD-FileSize", size ? std::to_string(*size) : "-1");
      }
      // A peer-to-peer share with E2EE is announced as "P2P+E2EE", and a plain share as "HTTP".
      std::string mode = session_->config.defaultWebRTC ? "P2P" : "HTTP";
      if (session_->config.e2eeEnabled) mode += "+E2EE";
      response.addHeader("OVD-Mode", mode);
    }
  }

  void handle(http::Request& request, http::Response& response) override {
    // Per-request state, never carried over on a keep-alive connection.
    session_.reset();
    request_ = &request;
    body_ = core::Object{};
    downloadId_ = crypto::newUUID4();
    started_ = Clock::now();
    userAgent_ = request.header("User-Agent").value_or("");
    host_ = request.header("Host").value_or("Unknown");

    // The first path segment selects the share. With a session "abc", "/abc/download" leaves rest
    // "/download" and "/abc" alone becomes "/". A first segment that names no share leaves rest as
    // the whole path.
    std::string path = request.path();
    std::string rest = path;
    if (path.size() > 1) {
      auto slash = path.find('/', 1);
      std::string first = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      if (auto s = server_->getSession(first)) {
        session_ = s;
        rest = slash == std::string::npos ? "/" : path.substr(slash);
      }
    }
    if (!session_) {
      // Without the share identifier only the static assets are served.
      if (rest.rfind("/static/", 0) == 0 && (request.method() == "GET" || request.isHead())) {
        serveStatic(response, rest);
        return;
      }
      response.handle404();
      return;
    }
    // Authentication comes before the policy, guard and route checks, so an unauthenticated client
    // learns nothing about the share's routes.
    if (!handleAuthentication(request, response)) return;
    // A route whose HEAD handler is forbidden_ answers 403 for every method on shares without
    // peer-to-peer.
    if (isPolicyControlled(rest) && !session_->config.defaultWebRTC) {
      response.sendText(403, "", "Disabled by server policy");
      return;
    }
    // The share root serves the page when wantsPage judges the User-Agent to be a browser, and the
    // raw download otherwise.
    if ((request.method() == "GET" || request.isHead()) && (rest == "/" || rest.empty()))
      rest = wantsPage(request.header("User-Agent")) ? "/static/index.html" : "/download";
    // Routes that reveal content or keys pass the views' guards first.
    if (!checkViewAccess(response, rest, request.query())) return;
    // View routes take precedence over the built-in routes below.
    if (dispatchView(request, response, rest)) return;

    auto networkOverride = config::SettingsGetter::instance().overrideNetworkPolicy(session_->networkPolicy);
    const std::string& method = request.method();
    if (method == "GET" || method == "HEAD") {
      bool head = request.isHead();
      if (rest == "/download") return handleDownload(request, response, head);
      if (rest == "/events") return handleEvents(request, response);
      // HEAD of the page is not rendered; it falls through to the static file below.
      if (rest == "/static/index.html" && !head) return renderPage(request, response);
      if (rest.rfind("/static/", 0) == 0) {
        serveStatic(response, rest);
        return;
      }
      response.handle404();
      return;
    }
    // A POST reaches here only when no view route matched it, and it gets 404 rather than 405.
    if (method == "POST") return response.handle404();
    response.sendText(405, "", "Method not allowed");
  }

 private:
  // A path whose HEAD route is the policy answer is forbidden for every
  // method on shares that do not allow peer-to-peer transfers.
  bool isPolicyControlled(const std::string& path) const {
    const http::RouteHandler* head = routes("HEAD").find(http::RouteKey(path));
    return head && head->sameAs(forbidden_);
  }

  void forbidden(http::Request&, http::Response& response, const http::RouteParams&) {
    response.sendText(403, "", "Disabled by server policy");
  }

  // Runs the view route mapped for this method and path; false when none is.
  bool dispatchView(http::Request& request, http::Response& response, const std::string& path) {
    const std::string& method = request.method();
    // HEAD is looked up only under HEAD, so a view must mount a HEAD route to answer one.
    auto match = resolveHandler(request.isHead() ? "HEAD" : method, path);
    if (!match) return false;
    // The JSON body is read before the handler runs. A failed read has already been answered, so
    // the request still counts as handled.
    if (method == "POST" && !readPostBody(request, response)) return true;
    try {
      match->handler(request, response, match->params);
    } catch (const http::ClientDisconnected&) {
      log().debug("Client disconnected during {} {}", method, path);
    } catch (const std::exception& e) {
      log().error("Error in {} {}: {}", method, path, e.what());
      // Once the response has started, a 500 can no longer be sent, so the error goes up to the
      // connection layer.
      if (response.started()) throw;
      response.sendText(500, "", e.what());
    }
    return true;
  }

  // Every view's guard for a route the handler owns; the first answer wins.
  bool checkViewAccess(http::Response& response, const std::string& path, const http::QueryParams& args) {
    for (auto& view : views_) {
      // The first view whose guard returns a result answers with it and stops routing.
      if (auto result = view->checkAccess(path, args)) {
        sendHTTPResult(response, *result);
        return false;
      }
    }
    return true;
  }

  // Service-worker scripts get "Service-Worker-Allowed: /" so that a worker
  // can take the share's path as its scope.
  void serveStatic(http::Response& response, const std::string& path) {
    if (http::isServiceWorkerScript(path))
      staticFiles().handleStaticScript(response, path, {}, true);
    else
      staticFiles().handleStatic(response, path);
  }

  const http::StaticFiles& staticFiles() {
    // The static file server is created on first use and kept for the handler's lifetime.
    if (!static_) static_ = std::make_unique<http::StaticFiles>(server_->staticRoot());
    return *static_;
  }

  // AuthMixin: the credentials of this request's share.
  http::HTTPAuth auth() const override {
    // session_ is used unchecked because auth() runs only from handleAuthentication, which
    // handle() calls after a session was found.
    const auto& config = session_->config;
    return http::HTTPAuth{config.authUser, config.authPassword};
  }

  share::AuthRateLimiter* authRateLimiter() const override {
    return session_ ? session_->authRateLimiter.get() : nullptr;
  }

  // Builds the template variables of the download page. The type guessed from the name wins unless
  // it is empty or generic; in that case the reader's own type is used. The type's major part
  // picks the description and og type, so "clip.mp4" guessed as "video/mp4" gives "Tap to watch
  // clip.mp4" and "video.other".
  core::Object pageContext(const http::Request& request) const {
    auto& settings = config::SettingsGetter::instance();
    const auto& reader = session_->reader;
    auto size = reader->size();
    std::string name = reader->contentName();
    std::string type = http::guessContentType(name);
    if (type.empty() || type == "application/octet-stream") type = reader->contentType();
    std::string major = type.substr(0, type.find('/'));
    std::string ogTitle = name;
    // The formatted size is appended only for a known size above zero. Zero and unknown sizes
    // leave the bare name.
    if (size && *size > 0) ogTitle += " (" + util::formatSize(static_cast<int64_t>(*size)) + ")";
    std::string description = major == "video"   ? "Tap to watch " + name
                              : major == "audio" ? "Tap to listen to " + name
                              : major == "image" ? "Tap to view " + name
                                                 : "Tap to download " + name;
    // Tor shares poll the status every 5 s instead of 2. fileSize is -1 when the size is unknown.
    core::Object context{
        {"staticServer", settings.getStaticServer()},
        {"uid", session_->id},
        {"fileName", name},
        {"fileSize", size ? static_cast<int64_t>(*size) : int64_t{-1}},
        {"fileContentType", type},
        {"downloadClientEnabled", true},
        {"ogTitle", ogTitle},
        {"metaDescription", description},
        {"ogType", major == "video" ? "video.other" : major == "audio" ? "music.song" : "article"},
        {"copyright", settings.getCopyright()},
        {"downloadNoteHtml", settings.getDownloadNote()},
        {"streamSaverBlob", server_->streamSaverBlob() ? 1 : 0},
        {"e2eeEnabled", session_->config.e2eeEnabled ? 1 : 0},
        {"statusPollingSeconds", session_->config.torEnabled ? 5 : 2},
        {"extraHeadStyles", ""},
        {"pageHeader", ""},
        {"titlePrimaryClass", ""},
        {"titleAccentClass", ""},
        {"pageFooterNote", ""},
        {"extraBodyContent", ""},
        {"pageTitle", "Ovidrop"},
        {"downloadContainerClass", "main-banner"},
    };
    // The views' keys (page flags), merged in view order.
    for (const auto& view : views_)
      for (const auto& [key, value] : view->contributeTemplateContext(request.query())) context.set(key, value);
    return context;
  }

  // Renders the page and honours a Range header on the rendered HTML, so a ranged request for the
  // page gets a slice of the text.
  void renderPage(http::Request& request, http::Response& response) {
    static const std::set<std::string> htmlKeys{"downloadNoteHtml", "extraHeadStyles", "pageHeader",
                                                "pageFooterNote", "extraBodyContent"};
    std::string html;
    try {
      html = server_->templates().render("index.html", {}, pageContext(request), htmlKeys);
    } catch (const std::exception& e) {
      log().error("Cannot render the download page: {}", e.what());
      response.sendText(500, "", "Internal Server Error");
      return;
    }
    // The planned end is inclusive. Range bytes=0-9 on a 100-byte page gives 206 with "bytes
    // 0-9/100" and ten bytes, which is why the slice length is end - start + 1.
    auto plan = http::RangeResolver::plan(request.header("Range"), static_cast<int64_t>(html.size()));
    if (plan.outcome == http::RangeOutcome::Unsatisfiable) {
      response.setStatus(416);
      response.addHeader("Content-Range", "bytes */" + std::to_string(html.size()));
      response.send("");
      return;
    }
    if (plan.outcome == http::RangeOutcome::Partial) {
      auto start = static_cast<size_t>(plan.range.start);
      auto end = static_cast<size_t>(*plan.range.end);
      response.setStatus(206);
      response.addHeader("Content-Type", "text/html");
      response.addHeader("Content-Range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(html.size()));
      response.send(std::string_view(html).substr(start, end - start + 1));
      return;
    }
    response.setStatus(200);
    response.addHeader("Content-Type", "text/html");
    response.send(html);
  }

  // view=true shows the content inline, typed by its name. Otherwise it is an attachment with the
  // reader's content type. In both cases the filename is URL-encoded with no characters left
  // unescaped.
  void addDisposition(http::Response& response, const http::Request& request) {
    const auto& reader = session_->reader;
    std::string name = http::urlEncode(reader->contentName(), "");
    auto view = http::parseURLBooleanParam(queryValue(request, "view"));
    if (view.value_or(false)) {
      response.addHeader("Content-Type", http::guessContentType(reader->contentName()));
      response.addHeader("Content-Disposition", "inline; filename=" + name);
    } else {
      response.addHeader("Content-Type", reader->contentType());
      response.addHeader("Content-Disposition", "attachment; filename=" + name);
    }
  }

  static std::optional<std::string> queryValue(const http::Request& request, const std::string& name) {
    auto it = request.query().find(name);
    // Only the first value of a repeated parameter counts, and a name present with no value counts
    // as absent.
    if (it == request.query().end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }

  // session_ is set whenever the event route is reached, because handle() routes only after
  // finding a session.
  http::EventHub& sseEventHub() override { return *session_->eventHub; }

  // A client without Last-Event-ID first gets who it talks to and the
  // share's current state; both are recorded for replay, not broadcast.
  std::vector<http::EventPtr> initialSSEEvents(const http::Request&) override {
    auto& hub = *session_->eventHub;
    const auto& reader = session_->reader;
    auto size = reader->size();
    int64_t maxDownloads = session_->config.maxDownloads;
    core::Value remaining;
    // remaining stays null when maxDownloads is 0 or less. With a limit of 3 and one counted
    // download it is 2.
    if (maxDownloads > 0) remaining = maxDownloads - server_->downloadCount(session_->id);
    return {hub.record("session.hello", core::Object{{"uid", session_->id}}),
            hub.record("share.snapshot", core::Object{{"fileName", reader->contentName()},
                                                      {"fileSize", size ? static_cast<int64_t>(*size) : int64_t{-1}},
                                                      {"e2eeEnabled", session_->config.e2eeEnabled},
                                                      {"maxDownloads", maxDownloads},
                                                      {"remainingDownloads", remaining}})};
  }

  // One JSON line per download request into OVD_DOWNLOAD_REQUEST_LOG, when set.
  void logDownloadRequest(const http::Request& request) {
    // The variable is read on every request, so setting or clearing it takes effect for the next
    // download.
    std::string path = core::getEnv("OVD_DOWNLOAD_REQUEST_LOG", "");
    if (path.empty()) return;
    const auto& reader = session_->reader;
    auto size = reader->size();
    auto optional = [](const std::optional<std::string>& v) { return v ? core::Value(*v) : core::Value(); };
    core::Object line{{"timestamp", util::isoFormat(std::chrono::system_clock::now(), true)},
                      {"method", request.method()},
                      {"path", request.path()},
                      {"downloadId", downloadId_},
                      {"logicalDl", optional(queryValue(request, "dl"))},
                      {"range", optional(request.header("Range"))},
                      {"host", host_},
                      {"userAgent", userAgent_},
                      {"fileName", reader->contentName()},
                      {"fileSize", size ? core::Value(static_cast<int64_t>(*size)) : core::Value()}};
    try {
      // A failed write only logs a warning, and the download goes on.
      appendLogLine(path, core::dumpJSON(line) + "\n");
    } catch (const std::exception& e) {
      log().warning("Cannot write the download request log {}: {}", path, e.what());
    }
  }

  // The download route. Preview bots and HEAD are answered early, and a spent single-use reader
  // gets 410. The request is then admitted against the limit. After admission every path ends in
  // cleanup(), which releases the ticket and the store registrations, and success or failure is
  // reported through completed() or failed().
  void handleDownload(http::Request& request, http::Response& response, bool head) {
    const auto& reader = session_->reader;
    // Link-preview bots get the page, or an empty HTML answer for HEAD. They are not logged,
    // admitted or counted as downloads.
    if (isPreviewBot(userAgent_)) {
      core::OvdEvent::previewServed.trigger({{"timestamp", localTimestamp()},
                                             {"shareId", session_->id},
                                             {"clientInfo", clientInfo()},
                                             {"method", request.method()}});
      if (head) {
        response.setStatus(200);
        response.addHeader("Content-Type", "text/html");
        response.end();
        return;
      }
      return renderPage(request, response);
    }
    logDownloadRequest(request);
    auto size = reader->size();
    // HEAD is answered with headers only and is not admitted or counted. An unknown size is
    // announced as length 0.
    if (head) {
      response.setStatus(200);
      response.addHeader("Content-Length", size ? std::to_string(*size) : "0");
      addDisposition(response, request);
      response.end();
      return;
    }
    // A single-use reader that was already read and cannot restart at byte 0 is gone, so the
    // answer is 410.
    if (reader->consumed() && !reader->canResumeFrom(0)) {
      response.sendText(410, "", "This resource has already been downloaded and is no longer available (single-use only).");
      return;
    }

    auto& e2ee = session_->e2eeManager;
    ContentFacts facts;
    facts.size = size;
    facts.supportsRange = reader->supportsRange();
    facts.acceptsInitialRange = reader->acceptsInitialRange();
    facts.canResumeFrom = [&reader](int64_t at) { return reader->canResumeFrom(at); };
    if (e2ee) facts.encryptionChunkSize = e2ee->chunkSize();
    // planTransfer turns the Range header and these facts into the status, headers, start, end and
    // length, and decides whether this request is hashed, is ranged and completes its logical
    // download.
    const TransferPlan plan = planTransfer(request.header("Range"), facts);

    auto logicalDl = queryValue(request, "dl");
    // Under a download limit only admitted logical downloads are served.
    auto& admission = *session_->downloadAdmissionStore;
    auto ticket = admission.admit(logicalDl, downloadId_, session_->config.maxDownloads);
    // A refusal comes before anything is registered, so it needs no cleanup. Retry-After 30 asks
    // the client to try again later.
    if (!ticket) {
      log().info("Download refused: the limit of {} downloads is taken", session_->config.maxDownloads);
      util::HTTPHeaders retry;
      retry.add("Retry-After", "30");
      response.sendBytes("Download limit reached: every allowed download is taken or under way.",
                         "text/plain; charset=utf-8", &retry, 503);
      return;
    }
    uint64_t contentSent = 0;      // plaintext bytes of this request
    bool logicalFinished = false;  // this request completed its logical download

    server_->output(console::_f("[{}] Downloading by user", localTimestamp()));
    auto& progress = *session_->downloadProgressStore;
    auto& completion = *session_->httpDownloadCompletionStore;
    auto& logical = *session_->logicalDownloadRequestStore;
    progress.registerDownload(downloadId_, size);
    // Only a request that completes its logical download waits for an acknowledgement, so only it
    // is registered for completion.
    if (plan.completesLogical) completion.registerDownload(downloadId_);
    std::string transport = request.header("X-OVD-Transfer-Transport").value_or("http");
    core::OvdEvent::downloadStarted.trigger({{"timestamp", localTimestamp()},
                                             {"shareId", session_->id},
                                             {"downloadId", downloadId_},
                                             {"connectionType", transport},
                                             {"clientInfo", clientInfo()},
                                             {"resumeOffset", plan.start},
                                             {"fileSize", size ? static_cast<int64_t>(*size) : int64_t{0}},
                                             {"fileName", reader->contentName()}});

    std::unique_ptr<content::TransferChecksumSession> checksum;
    std::optional<content::ChecksumPipeline> hashing;
    // Called on the 416 path and once after the try block, on success and on failure. It drops the
    // hasher, aborts the checksum session, leaves every store and finishes the ticket. finish()
    // returns how many downloads to count, and each one calls doAfterDownload.
    auto cleanup = [&] {
      hashing.reset();
      if (checksum) checksum->abort();
      completion.unregister(downloadId_);
      progress.unregister(downloadId_);
      if (logicalDl) logical.unregister(*logicalDl, downloadId_);
      int copies = admission.finish(*ticket, contentSent, logicalFinished, size);
      for (int i = 0; i < copies; ++i) server_->doAfterDownload(session_->id);
    };
    try {
      // An unsatisfiable range has already been admitted, so it is answered here and cleaned up
      // before returning.
      if (plan.status == 416) {
        response.setStatus(416);
        for (const auto& [name, value] : plan.headers) response.addHeader(name, value);
        response.send("");
        cleanup();
        return;
      }
      const int64_t start = plan.start;
      const std::optional<int64_t> end = plan.end;
      // The logical store records this request's byte range. isSuperseded later tells this request
      // when it has been replaced.
      if (logicalDl) {
        logical.registerRequest(*logicalDl, downloadId_, static_cast<uint64_t>(start),
                                end ? std::optional<uint64_t>(static_cast<uint64_t>(*end)) : std::nullopt);
      }
      response.setStatus(plan.status);
      for (const auto& [name, value] : plan.headers) response.addHeader(name, value);
      if (response.hasHeader("OVD-Resume-Mode")) log().info("Stdin handoff resume accepted at byte {}", start);
      addDisposition(response, request);
      // A download that completes waits for the recipient's acknowledgement
      // afterwards; the browser must send it on another connection, not queue
      // it behind this answer on a kept-alive one.
      if (plan.completesLogical) response.closeAfter();
      response.beginBody(plan.length);

      // Only a transfer of the whole content publishes a fingerprint, so only
      // that one is hashed; the hashing runs beside the socket writes, over
      // the bytes on the wire (the ciphertext of an encrypted share).
      if (plan.hashed) {
        // The checksum session is tagged "http" and records whether the hashed bytes are
        // ciphertext.
        checksum = session_->checksumStore->begin("http", session_->config.e2eeEnabled);
        hashing.emplace(*checksum);
      }
      std::unique_ptr<crypto::e2ee::StreamEncryptor> encryptor;
      std::optional<crypto::e2ee::ChunkSealer> sealer;
      if (e2ee) {
        // The encryptor starts at the chunk holding start. With a chunk size of 65536 and start
        // 200000, that is chunk index 3.
        encryptor = e2ee->createEncryptor(reader->contentName(), contentSize(),
                                          static_cast<uint64_t>(start) / e2ee->chunkSize());
        sealer.emplace(*encryptor, static_cast<size_t>(e2ee->chunkSize()));
      }
      std::string sealedOwn;  // the sealed bytes when nothing hashes them
      // Seals the whole chunks `piece` completes (with `last`, the kept rest)
      // into a free buffer, hands it to the hasher and sends it.
      auto sendSealed = [&](std::string_view piece, bool last) {
        // sealing is the number of bytes this call will seal. When it is 0 the piece completed no
        // chunk, so the fingerprint check is skipped.
        const size_t sealing = last ? sealer->kept() : sealer->sealedBy(piece.size());
        // Checked after the bytes were read: an edit in place (same size) is
        // caught before its plaintext is sealed under a nonce already used.
        if (sealing > 0 && session_->e2eeContentFingerprint &&
            reader->getMetadataHash() != session_->e2eeContentFingerprint)
          throw content::ContentChangedError(
              console::_f("File changed while being read: {} was modified after encryption started",
                          reader->contentName()));
        // When hashing, the sealed output is written into the hasher's buffer, so the same bytes
        // are hashed and sent without a copy. The buffer only ever grows.
        std::string& out = hashing ? hashing->buffer() : sealedOwn;
        if (out.size() < sealer->outputCapacity(piece.size())) out.resize(sealer->outputCapacity(piece.size()));
        const size_t sealed = last ? sealer->finish(out.data()) : sealer->seal(piece, out.data());
        // When nothing was sealed because the piece did not complete a chunk, nothing is sent.
        if (sealed == 0) return;
        if (hashing) hashing->submit(0, sealed);
        response.write(out.data(), sealed);
      };
      console::Progress display(progressOptions(size));
      display.update(start);
      const size_t chunkSize = static_cast<size_t>(config::transferChunkSize());
      std::unique_ptr<content::ChunkStream> stream = reader->iterChunks(chunkSize, static_cast<uint64_t>(start));
      // LimitedStream stops at the inclusive end: start 100 and end 199 allow 100 bytes.
      if (end) stream = std::make_unique<LimitedStream>(std::move(stream), static_cast<uint64_t>(*end - start + 1));
      // Injected faults come from the query and are built only when at least one is set.
      if (auto faults = InjectedFaults::fromQuery(request.query(), plan.ranged); faults.any())
        stream = std::make_unique<FaultInjectingStream>(std::move(stream), faults, faultHooks(response, logicalDl, faults));
      int64_t counter = start;
      // The start point is set two seconds back, so the first delivered bytes raise a progress
      // event at once.
      auto lastEvent = Clock::now() - std::chrono::seconds(2);
      // counter is the absolute offset and written the bytes of this request. The progress store
      // sees every delivery, while events and the display are limited to one a second.
      auto delivered = [&](uint64_t bytes) {
        counter += static_cast<int64_t>(bytes);
        uint64_t written = static_cast<uint64_t>(counter - start);
        contentSent = written;
        progress.update(downloadId_, written);
        if (Clock::now() - lastEvent >= std::chrono::seconds(1)) {
          lastEvent = Clock::now();
          triggerProgress(written, size, transport);
          display.update(counter);
        }
      };
      auto checkSuperseded = [&] {
        if (logicalDl && logical.isSuperseded(*logicalDl, downloadId_))
          throw share::SupersededDownloadError();
      };
      // Bytes nobody hashes or seals go from the file to the socket without
      // passing through memory, in steps so that supersession, progress and
      // an abort are seen between them. A short step (the file shrank) falls
      // through to next(), which reports the change.
      if (!checksum && !encryptor) {
        // fileSpan is offered only for a region of a file. Any other stream, and whatever is left
        // after this loop, goes through next().
        while (auto span = stream->fileSpan()) {
          if (span->length == 0) break;
          checkSuperseded();
          // Each step is at most 4 MiB, so a 10 MiB span goes out as 4, 4 and 2 MiB, with a
          // supersession check before each step.
          const uint64_t step = std::min(span->length, FILE_SEND_STEP);
          const uint64_t sent = response.writeFile(span->fd, span->offset, step);
          stream->consume(sent);
          delivered(sent);
          if (sent < step) break;
        }
      }
      std::string plainChunk;
      for (;;) {
        // Plaintext is read into the hasher's buffers only when it is what goes on the wire.
        std::string& chunk = hashing && !sealer ? hashing->buffer() : plainChunk;
        // next() returns false at the end of the content, and after a sendfile loop it continues
        // from the bytes consumed there.
        if (!stream->next(chunk)) break;
        checkSuperseded();
        if (sealer) {
          sendSealed(chunk, false);
        } else {
          // Handed to the hasher first, so that hashing this chunk overlaps sending it.
          if (hashing) hashing->submit(0, chunk.size());
          response.write(chunk);
        }
        // Sealed transfers count plaintext bytes here, not the ciphertext length.
        delivered(chunk.size());
      }
      // A stream that ended before the announced end is a failure, never a
      // short answer that looks complete.
      if (end && counter <= *end)
        throw content::ContentChangedError(console::_("the content ended before its announced size"));
      // The final pass seals and sends the partial chunk the sealer kept back.
      if (sealer) sendSealed({}, true);
      response.end();
      display.update(counter, true, "", true);
      // The checksum is committed only after the answer has ended, so a fingerprint is recorded
      // only for a fully sent transfer.
      if (checksum) {
        try {
          if (hashing) {
            hashing->finish();
            hashing.reset();
          }
          checksum->commit();
        } catch (const std::exception& e) {
          // The fingerprint only confirms a transfer; it never fails one.
          log().warning("Transfer checksum not recorded: {}", e.what());
        }
      }
      if (plan.completesLogical) {
        // Up to 5 s for the recipient's acknowledgement; a server that is
        // shutting down (Ctrl+C) does not wait the rest of it.
        bool acknowledged = false;
        // Waiting in 100 ms steps means an abort is noticed within about 100 ms, and the whole
        // wait ends after 5 s.
        for (auto deadline = Clock::now() + ACK_WAIT; !acknowledged && Clock::now() < deadline;) {
          if (response.abortSignal().aborted()) break;
          acknowledged = completion.wait(downloadId_, std::chrono::milliseconds(100));
        }
        if (!acknowledged) log().debug("No completion acknowledgement for {}", downloadId_);
        // The download counts as completed whether or not the acknowledgement arrived.
        completed(size, transport);
        logicalFinished = true;
      }
    } catch (...) {
      // Cut the answer off (no last chunk) so the client sees a truncated transfer.
      if (response.headersSent()) response.abandon();
      // failed() reports the error. cleanup() still follows below, outside the catch.
      failed(std::current_exception());
    }
    cleanup();
  }

  // The console display of one transfer: a bar on an interactive command
  // line, text lines (at most one a second) otherwise.
  console::ProgressOptions progressOptions(std::optional<uint64_t> size) const {
    console::ProgressOptions options;
    if (size) options.totalSize = static_cast<int64_t>(*size);
    // The bar is used only in CLI mode with stderr on a terminal; otherwise text lines at most
    // once a second.
    options.useBar = config::SettingsGetter::instance().isCLIMode() && ::isatty(STDERR_FILENO) == 1;
    options.logInterval = 1.0;
    // The callback holds only a weak reference, so output from a display that outlives the server
    // is dropped.
    std::weak_ptr<MultiShareServer> server = server_;
    options.loggerCallback = [server](const std::string& line) {
      if (auto s = server.lock()) s->output(line);
    };
    return options;
  }

  // The test faults of one request: a stall holds the connection without
  // sending until the request is superseded or the connection is aborted; a
  // disconnect drops it.
  FaultInjectingStream::Hooks faultHooks(http::Response& response, const std::optional<std::string>& logicalDl,
                                         const InjectedFaults& faults) {
    FaultInjectingStream::Hooks hooks;
    // The stall checks every 250 ms. Only supersession, an abort or the server finishing ends it,
    // each by throwing.
    hooks.stall = [this, &response, logicalDl, stallAfter = faults.stallAfter.value_or(0)](uint64_t written) {
      server_->output("[Test] Stall injection: blocking after " + std::to_string(written) +
                      " bytes (stall-after=" + std::to_string(stallAfter) + ")");
      auto& logical = *session_->logicalDownloadRequestStore;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (logicalDl && logical.isSuperseded(*logicalDl, downloadId_)) throw share::SupersededDownloadError();
        if (response.abortSignal().aborted() || server_->isDone()) throw http::ClientDisconnected("server stopped");
      }
    };
    hooks.disconnect = [this, &response, disconnectAfter = faults.disconnectAfter.value_or(0)](uint64_t written) {
      server_->output("[Test] Disconnect injection: closing connection after " + std::to_string(written) +
                      " bytes (disconnect-after=" + std::to_string(disconnectAfter) + ")");
      // abandon() cuts the answer before the throw, so the client sees a truncated transfer.
      response.abandon();
      throw http::ClientDisconnected("disconnect injection");
    };
    return hooks;
  }

  void triggerProgress(uint64_t written, std::optional<uint64_t> size, const std::string& transport) {
    double elapsed = secondsSince(started_);
    // Speed is averaged since the request began: 10,000,000 bytes after 4 s gives 2,500,000 B/s.
    // estimatedRemaining divides the bytes left by that speed and stays null for an unknown size
    // or zero speed.
    int64_t speed = elapsed > 0 ? static_cast<int64_t>(written / elapsed) : 0;
    core::Payload p{{"shareId", session_->id},
                    {"downloadId", downloadId_},
                    {"bytesTransferred", written},
                    {"totalBytes", size ? core::Value(static_cast<int64_t>(*size)) : core::Value()},
                    {"percentage", size && *size > 0 ? static_cast<double>(written) * 100.0 / *size : 0.0},
                    {"speed", speed},
                    {"connectionType", transport},
                    {"elapsedTime", elapsed},
                    {"estimatedRemaining", size && speed > 0 ? core::Value(static_cast<double>(*size - written) / speed)
                                                             : core::Value()}};
    core::OvdEvent::downloadProgress.trigger(p);
  }

  void completed(std::optional<uint64_t> size, const std::string& transport) {
    server_->output(
        console::_("File sending is complete. Please wait for the recipient to finish downloading "
                   "before you close the application."));
    server_->output("");
    double duration = secondsSince(started_);
    int64_t bytes = size ? static_cast<int64_t>(*size) : 0;
    core::OvdEvent::downloadCompleted.trigger(
        {{"shareId", session_->id},
         {"downloadId", downloadId_},
         {"bytesTransferred", bytes},
         {"duration", duration},
         {"averageSpeed", duration > 0 ? static_cast<int64_t>(bytes / duration) : int64_t{0}},
         {"connectionType", transport},
         {"clientInfo", clientInfo()}});
    server_->doAfterDownload(session_->id);
  }

  void failed(std::exception_ptr error) {
    // classifyTransferFailure gives the reason, the error text and any console lines. With no
    // lines the failure is logged only at debug level.
    TransferFailure f = classifyTransferFailure(error);
    if (f.lines.empty()) {
      log().debug("Transfer failed: {}", f.error);
    } else {
      server_->output("");
      for (const auto& l : f.lines) server_->output(l);
      server_->output("");
    }
    // Only folder and content changes are stored as the session's last error; other reasons only
    // trigger the event.
    if (f.reason == "folder-changed") {
      session_->setLastError(core::Object{{"type", "folder_changed"},
                                          {"detail", f.error},
                                          {"filePath", f.filePath ? core::Value(*f.filePath) : core::Value()},
                                          {"exceptionClass", "FolderChangedException"}});
    } else if (f.reason == "content-changed") {
      session_->setLastError(core::Object{{"type", "content_changed"},
                                          {"detail", f.error},
                                          {"exceptionClass", "ContentChangedError"}});
    }
    core::OvdEvent::downloadFailed.trigger({{"shareId", session_->id},
                                            {"downloadId", downloadId_},
                                            {"reason", f.reason},
                                            {"error", f.error},
                                            {"bytesTransferred", 0},
                                            {"totalBytes", core::Value()},
                                            {"duration", secondsSince(started_)}});
  }

  // Reads a bounded JSON body into body_; false when an error was answered.
  // A chunked body is read within the same bound as a declared one.
  bool readPostBody(http::Request& request, http::Response& response) {
    auto tooLarge = [&] {
      response.closeAfter();
      response.sendText(413, "", "POST body too large");
      return false;
    };
    // A declared length over the bound is refused before reading. tooLarge closes the connection
    // because the unread body would otherwise stay on it.
    if (request.contentLength().value_or(0) > MAX_POST_BODY_SIZE) return tooLarge();
    try {
      if (request.hasBody()) body_ = request.readJSONBody(MAX_POST_BODY_SIZE);
    } catch (const http::ClientDisconnected&) {
      // A disconnected client is not answered; the error goes up to the caller.
      throw;
    } catch (const http::HTTPException& e) {
      // A 413 from the reader, which is how a chunked body over the bound shows up, is treated
      // like an oversized declared length.
      if (e.status() == 413) return tooLarge();
      response.sendText(400, "", "Malformed request body");
      return false;
    } catch (const std::exception&) {
      response.sendText(400, "", "Malformed request body");
      return false;
    }
    return true;
  }

  std::optional<int64_t> contentSize() const {
    auto size = session_->reader->size();
    return size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : std::nullopt;
  }

  std::shared_ptr<MultiShareServer> server_;
  http::RouteHandler forbidden_;
  std::vector<std::unique_ptr<BaseView>> views_;
  // Points at the current request only while handle() and the routes it calls run.
  const http::Request* request_ = nullptr;
  // Reset to an empty object on every request and filled only by a POST with a body.
  core::Value body_;
  std::unique_ptr<http::StaticFiles> static_;
  // Null until the path names a share, and reset at the start of each request.
  std::shared_ptr<share::ServerSession> session_;
  std::string downloadId_;
  Clock::time_point started_;
  std::string userAgent_;
  std::string host_;
};

}  // namespace

// Each handler owns one shared reference to the server, which its views and download routes use
// for sessions, templates and output.
std::unique_ptr<http::ConnectionHandler> makeDownloadHandler(std::shared_ptr<MultiShareServer> server) {
  return std::make_unique<DownloadHandler>(std::move(server));
}

}  // namespace ovd::server
