/*
 * Downloads a share of this program, or any other HTTP address, into a file or standard output. A
 * call to downloadFile resets the cancel flag, checks the output folder, and resolves a Context
 * once per URL string: it probes what the server is, reads the share's checksum data, answers a
 * recipient-key challenge and builds the end-to-end decryption context. The Context is cached in
 * context_ and reused by later calls for the same URL. downloadViaHTTP then runs one Transfer
 * through a fixed order of steps: prepareRequest, probeMetadata, choosing a DownloadTarget,
 * receive, and finally completeDownload, which verifies the checksum and acknowledges the
 * download. cancel() only sets cancelled_, which receive polls through checkAbort.
 */
#include "download/downloader.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <iostream>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "config/constants.h"
#include "config/service_endpoints.h"
#include "console/i18n.h"
#include "console/progress.h"
#include "content/errors.h"
#include "content/transfer_checksum.h"
#include "core/env.h"
#include "core/interrupt.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/text.h"
#include "crypto/crypto_interface.h"
#include "crypto/signing.h"
#include "download/download_names.h"
#include "download/download_sink.h"
#include "download/download_target.h"
#include "download/e2ee_client.h"
#include "download/resume_record.h"
#include "download/recipient_proof.h"
#include "download/status_poller.h"
#include "download/tag_prefetcher.h"
#include "http/url.h"
#include "util/proxy.h"
#include "util/report.h"
#include "util/sizes.h"

namespace ovd::download {

// Gives nothing when HTTP authentication is off. Otherwise it gives Basic credentials built from
// base64 of "user:password". An absent user becomes the empty name, so a password "p" with no user
// encodes ":p".
std::optional<std::string> DownloadAuth::authorizationHeader() const {
  if (!httpAuth.isEnabled()) return std::nullopt;
  return "Basic " + crypto::base64Encode(httpAuth.user.value_or("") + ":" + *httpAuth.password);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The constructor sets this as the session's User-Agent, so every request of the session carries
// it.
constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// verifyChecksum makes at most this many /checksum requests and sleeps the interval after each
// one. It starts no new request once the overall budget has passed since the first. When every
// request runs into its 3 s timeout, requests start at 0, 3.2 and 6.4 s; at 9.6 s the 8 s budget
// has passed, so only three are made.
constexpr int CHECKSUM_READY_POLL_RETRIES = 10;
constexpr auto CHECKSUM_READY_POLL_INTERVAL = 200ms;
constexpr auto CHECKSUM_READY_REQUEST_TIMEOUT = 3s;
constexpr auto CHECKSUM_READY_OVERALL_BUDGET = 8s;
// The body arrives from libcurl in pieces of up to this size.
constexpr size_t RECEIVE_BUFFER_SIZE = 512 * 1024;
// The pieces the receiving pipeline passes between its threads, and the
// memory it may hold in them: small enough that a piece is still in the
// processor's cache when the next thread reads it (1 MiB pieces measured
// slower here), enough of them to ride out a stage that falls behind.
constexpr size_t PIECE_SIZE = 256 * 1024;
constexpr size_t PIPELINE_MEMORY = 2 * 1024 * 1024;

// A function-local static, so the logger is created once, on first use, and C++ makes that
// initialization thread-safe.
const core::Logger& logger() {
  static const core::Logger l = core::getLogger("ovd.download");
  return l;
}

// These two failure kinds are the only ones receive retries. They also get the "Network error"
// wording when the download finally fails.
bool isNetworkError(const std::exception& e) {
  return dynamic_cast<const core::ConnectionError*>(&e) || dynamic_cast<const util::HTTPError*>(&e);
}

// The text of a failure for the user: a refused redirect in the user's
// language, anything else as it is.
std::string failureText(const std::exception& e) {
  if (auto* redirect = dynamic_cast<const util::RedirectError*>(&e))
    return fmt::format(
        fmt::runtime(console::_("The server redirected the download to {}; only http and https "
                                "locations are followed")),
        redirect->target());
  return e.what();
}

// Whether a host is the service's domain or one of its subdomains, label-wise.
bool isServiceHost(const std::string& host) {
  // The match is ASCII case-insensitive, and an empty service domain matches nothing. With domain
  // "example.org", "dl.EXAMPLE.org" matches because a '.' stands just before the suffix.
  // "badexample.org" does not match.
  std::string domain = core::asciiLower(config::serviceEndpoints().serviceDomain);
  std::string h = core::asciiLower(host);
  if (domain.empty()) return false;
  return h == domain || (h.size() > domain.size() && h.compare(h.size() - domain.size(), domain.size(), domain) == 0 &&
                         h[h.size() - domain.size() - 1] == '.');
}

// rfind at position 0 is a prefix test on the Server header. An OVD-Server header of any value is
// enough on its own.
bool isOvdServer(const util::HTTPHeaders& headers) {
  auto server = headers.get("Server");
  return (server && server->rfind("OVD Server/", 0) == 0) || headers.contains("OVD-Server");
}

// An absent header gives nullopt. A present one gives whatever http::parseInteger makes of its
// value.
std::optional<int64_t> headerInt(const util::HTTPHeaders& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value) return std::nullopt;
  return http::parseInteger(*value);
}

// The folder a download writes into must exist and be writable.
void checkOutputLocation(const std::string& outputPath) {
  // "-" is standard output, so there is no folder to check.
  if (outputPath == "-") return;
  std::error_code ec;
  fs::path dir;
  if (outputPath.empty()) {
    dir = fs::current_path(ec);
  } else if (fs::is_directory(outputPath, ec)) {
    dir = outputPath;
  } else {
    // A path that is not a folder, whether it exists or not, is checked through its parent. A bare
    // name such as "out.bin" has an empty parent and means the current folder.
    dir = fs::path(outputPath).parent_path();
    if (dir.empty()) dir = fs::current_path(ec);
  }
  // Errors are swallowed into ec. If current_path fails, dir stays empty, is_directory is false
  // and this throws.
  if (!fs::is_directory(dir, ec))
    throw DownloadError(console::_f("Output directory does not exist: {}", dir.string()));
  if (::access(dir.c_str(), W_OK) != 0)
    throw DownloadError(console::_f("Output directory is not writable: {}", dir.string()));
}

}  // namespace

// The environment is read once per process, on the first call; later changes to it are not seen.
// Timeouts are raised to at least 1 s, and attempt counts and delays are raised to at least 0.
const DownloadSettings& DownloadSettings::fromEnvironment() {
  static const DownloadSettings settings = [] {
    DownloadSettings s;
    s.connectTimeoutSeconds = std::max<int64_t>(1, core::getEnv("HTTP_CONNECT_TIMEOUT", s.connectTimeoutSeconds));
    s.readTimeoutSeconds = std::max<int64_t>(1, core::getEnv("HTTP_READ_TIMEOUT", s.readTimeoutSeconds));
    s.resumeMaxAttempts = std::max(0, core::getEnv("HTTP_STREAM_RESUME_MAX_ATTEMPTS", s.resumeMaxAttempts));
    s.resumeBaseDelay = std::max(0.0, core::getEnv("HTTP_STREAM_RESUME_BASE_DELAY", s.resumeBaseDelay));
    s.resumeMaxDelay = std::max(0.0, core::getEnv("HTTP_STREAM_RESUME_MAX_DELAY", s.resumeMaxDelay));
    s.disableHTTPFallback = core::getEnv("DISABLE_HTTP_FALLBACK", false);
    s.disableWebRTC = core::getEnv("DISABLE_WEBRTC", false);
    s.chunkSize = config::transferChunkSize();
    return s;
  }();
  return settings;
}

// The base delay doubles for each attempt after the first and is capped at the maximum. With base
// 1 and max 30: attempt 1 gives 1, attempt 3 gives 4, and attempt 6 doubles to 32, which the cap
// turns into 30. Doubling stops as soon as the cap is reached. A base of 0 always gives 0, and
// attempts of 1 or less give the capped base.
double DownloadSettings::retryDelay(int attempt) const {
  double delay = resumeBaseDelay;
  for (int i = 1; i < attempt && delay < resumeMaxDelay; ++i) delay *= 2;
  return std::min(delay, resumeMaxDelay);
}

// What one download resolved once and every transport shares.
struct HTTPDownloader::Context {
  std::string url;  // as given (the fragment stays here, never in logs)
  URLInfo info;
  DownloadAuth auth;
  // The parsed /checksum object. It stays empty when the reply was not a readable JSON object.
  core::Object checksumData;
  // Replaced by the "algorithm" string of checksumData when that string is present.
  std::string checksumAlgorithm = "blake2b";
  // The answer to the recipient-key challenge, sent as X-OVD-Proof on requests for the share.
  std::optional<std::string> proof;
  std::optional<crypto::e2ee::E2EEContext> e2ee;
  std::optional<core::Array> embeddedTags;  // of an uploaded share's page

  // Authentication and User-Agent; with `share`, also pickup code and proof.
  util::HTTPHeaders headers(bool share) const {
    // Authorization is sent whenever authentication is enabled, even for generic addresses. The
    // pickup code is sent only when it is non-empty.
    util::HTTPHeaders h;
    if (auto authorization = auth.authorizationHeader()) h.set("Authorization", *authorization);
    if (share && auth.pickupCode && !auth.pickupCode->empty()) h.set("X-OVD-Pickup", *auth.pickupCode);
    if (share && proof) h.set("X-OVD-Proof", *proof);
    return h;
  }
  // Appends a path such as "/checksum" to the share's base URL.
  std::string endpoint(const std::string& path) const { return info.baseURL + path; }
};

// One HTTP session serves every download of this object, so mounts, pins and the cached Context
// carry over from one download to the next.
HTTPDownloader::HTTPDownloader(DownloaderCallbacks callbacks)
    : callbacks_(std::move(callbacks)),
      settings_(DownloadSettings::fromEnvironment()),
      session_(std::make_unique<util::HTTPSession>()) {
  session_->setHeader("User-Agent", BROWSER_USER_AGENT);
}

HTTPDownloader::~HTTPDownloader() { close(); }

// Only raises the flag. receive sees it at its next checkAbort and throws DownloadCancelled.
void HTTPDownloader::cancel() { cancelled_ = true; }

void HTTPDownloader::close() { cancelled_ = true; }

void HTTPDownloader::pinCertificate(const std::string& origin, const std::string& sha256Fingerprint) {
  std::lock_guard lock(pinsMutex_);
  pins_[origin] = sha256Fingerprint;
}

void HTTPDownloader::log(const std::string& line) const {
  if (callbacks_.logger)
    callbacks_.logger(line);
  else
    util::flushPrint(line);
}

// First a HEAD on the share's base URL, without following redirects. The reply counts as a share
// when it carries the server marker or OVD-Mode. If it carries neither, a service host must answer
// GET /checksum with JSON, and any other host must answer HEAD /download with OVD-Mode. Any
// failure falls through to treating the address as generic.
URLInfo HTTPDownloader::resolveURLInfo(const std::string& url, const DownloadAuth& auth) {
  URLInfo info;
  ShareURLParts parts;
  try {
    parts = splitShareURL(url);
  } catch (const std::invalid_argument& e) {
    throw DownloadError(console::_f("Invalid download URL: {}", e.what()));
  }
  info.urlFragment = parts.fragment;
  info.urlQuery = parts.query;
  Context probe;
  probe.auth = auth;
  util::RequestOptions head;
  head.headers = probe.headers(false);
  head.followRedirects = false;
  head.totalTimeout = 10s;
  head.connectTimeout = 10s;
  try {
    auto reply = session_->request("HEAD", parts.baseURL, head);
    std::optional<std::string> mode = reply.headers.get("OVD-Mode");
    bool marked = isOvdServer(reply.headers);
    bool service = isServiceHost(parts.host);
    if (!marked && !mode) {
      if (service) {
        util::RequestOptions get = head;
        get.totalTimeout = 15s;
        auto checksum = session_->request("GET", parts.baseURL + "/checksum", get);
        auto type = checksum.headers.get("Content-Type").value_or("");
        // This throw only leads into the generic fallback below. It never reaches the caller.
        if (!checksum.ok() || type.find("application/json") == std::string::npos) throw util::HTTPError("generic");
      } else {
        auto download = session_->request("HEAD", parts.baseURL + "/download", head);
        mode = download.headers.get("OVD-Mode");
        if (!mode) throw util::HTTPError("generic");
      }
    }
    info.baseURL = parts.baseURL;
    info.uid = parts.uid;
    info.supportsWebRTC = true;
    // On the service host, a uid beginning with "0." turns WebRTC off.
    if (service && parts.uid.rfind("0.", 0) == 0) info.supportsWebRTC = false;
    if (mode) {
      // A mode naming HTTP but not P2P turns WebRTC off. "HTTP+E2EE" gives no WebRTC with
      // encryption on, while "P2P+HTTP" keeps WebRTC.
      if (mode->find("HTTP") != std::string::npos && mode->find("P2P") == std::string::npos)
        info.supportsWebRTC = false;
      info.e2eeEnabled = mode->find("+E2EE") != std::string::npos;
      info.isUploadMode = mode->find("+Upload") != std::string::npos;
    }
    if (info.isUploadMode) info.supportsWebRTC = false;
    return info;
  } catch (const core::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    logger().debug("Not a share of this program ({}): {}", withoutFragment(url), e.what());
  }
  // A generic address: it must at least answer.
  util::RequestOptions generic = head;
  generic.followRedirects = true;
  try {
    session_->request("HEAD", withoutFragment(url), generic);
  } catch (const core::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    throw DownloadError(console::_f("Invalid download URL: {}", failureText(e)));
  }
  // Only the parsed fragment and query carry over; uid and every mode flag keep their defaults.
  URLInfo g;
  g.baseURL = withoutFragment(url);
  g.isGenericURL = true;
  g.urlFragment = info.urlFragment;
  g.urlQuery = info.urlQuery;
  return g;
}

namespace {

// Reads one line from standard input, without echo on a terminal.
std::optional<std::string> readSecretLine(const std::string& prompt) {
  // The prompt goes to standard error so that standard output can carry the downloaded data.
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  const bool tty = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  // Echo is turned off only when stdin is a terminal whose attributes could be read. TCSAFLUSH
  // also discards any input typed before the prompt.
  if (tty && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  bool got = static_cast<bool>(std::getline(std::cin, line));
  // The terminal is restored whether or not getline succeeded. The newline stands in for the Enter
  // key that was not echoed.
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  // The interrupt is checked only after the terminal is restored, so echo is back before the
  // exception leaves.
  if (core::interruptRequested()) throw core::UserInterrupt();
  if (!got) return std::nullopt;
  return line;
}

// The raw key of a base64 text, when it is exactly 32 bytes.
std::string decodeContentKey(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t lead = 0;
  while (lead < text.size() && std::isspace(static_cast<unsigned char>(text[lead]))) ++lead;
  text = text.substr(lead);
  if (text.empty()) throw DownloadError(console::_("Encryption key is required to download this file"));
  std::string key = crypto::base64Decode(text);
  if (key.size() != 32)
    throw DownloadError(
        console::_f("Invalid key length: {} bytes (expected 32 bytes for AES-256)", key.size()));
  return key;
}

}  // namespace

// Key sources are tried in order: the given key, then the URL-decoded fragment. The first one that
// decodes to 32 bytes wins, and an unusable one is only warned about before the next is tried. If
// none works, the user is asked. An interrupt at that prompt becomes "Download cancelled", and an
// empty answer or end of input fails as an invalid key.
std::string HTTPDownloader::uploadContentKey(const Context& context) {
  for (const auto& [source, value] : {std::pair<const char*, std::optional<std::string>>{"given key", context.auth.encryptionKey},
                                      {"link", context.info.urlFragment.empty()
                                                   ? std::nullopt
                                                   : std::optional<std::string>(http::urlDecode(context.info.urlFragment))}}) {
    if (!value) continue;
    try {
      return decodeContentKey(*value);
    } catch (const std::exception& e) {
      logger().warning("The encryption key from the {} is not usable: {}", source, e.what());
    }
  }
  log("\n" + console::_("\u26a0\ufe0f  This file is encrypted. Please enter the encryption key:"));
  log(console::_("(The key should be provided by the person who shared this file)") + "\n");
  std::optional<std::string> answer;
  try {
    answer = readSecretLine(console::_("Encryption key: "));
  } catch (const core::UserInterrupt&) {
    throw DownloadError(console::_("Download cancelled by user"));
  }
  try {
    return decodeContentKey(answer.value_or(""));
  } catch (const std::exception& e) {
    throw DownloadError(console::_f("Invalid encryption key: {}", e.what()));
  }
}

// The cache is keyed by the URL string alone, so a repeat call with other auth reuses the stored
// Context and its auth. A new Context is stored only once every step below has succeeded, so a
// throw leaves the previous one in place.
HTTPDownloader::Context& HTTPDownloader::resolveContext(const std::string& url, const DownloadAuth& auth) {
  if (context_ && context_->url == url) return *context_;
  auto context = std::make_unique<Context>();
  context->url = url;
  context->auth = auth;
  context->info = resolveURLInfo(url, auth);
  if (callbacks_.urlInfo) callbacks_.urlInfo(context->info);
  if (!context->info.isGenericURL) {
    util::RequestOptions options;
    options.headers = context->headers(true);
    options.totalTimeout = 15s;
    options.connectTimeout = 15s;
    options.maxBodySize = 8 * 1024 * 1024;
    auto reply = session_->request("GET", context->endpoint("/checksum"), options);
    // A failed status stops the download. An unreadable body is only reported, and the download
    // then goes on without checksum data.
    if (!reply.ok())
      throw DownloadError(console::_f("Failed to get checksum information: HTTP {}", reply.status));
    try {
      auto data = core::parseJSON(reply.body);
      if (!data.isObject()) throw core::JSONError("not an object");
      context->checksumData = data.asObject();
    } catch (const std::exception& e) {
      logger().debug("Unusable checksum information: {}", e.what());
      log(console::_("The share's checksum information is unreadable; the download cannot be verified"));
    }
    if (const core::Value* a = context->checksumData.find("algorithm"); a && a->isString())
      context->checksumAlgorithm = a->asString();

    // Public-key proof: only a challenge bound to the link we open is answered.
    const core::Value* challenges = context->checksumData.find("encryptedChallenges");
    // The proof is computed only when a private key was given and the server lists at least one
    // challenge. The base URL is passed so the answer is tied to this link.
    if (auth.recipientPrivateKey && challenges && challenges->isArray() && !challenges->asArray().empty())
      context->proof = proveRecipientKey(readRecipientPrivateKey(*auth.recipientPrivateKey),
                                         challenges->asArray(), context->info.baseURL);

    if (context->info.e2eeEnabled) {
      log(console::_("\U0001f512 End-to-end encryption detected"));
      E2EEClient client(*session_, context->headers(true));
      std::optional<std::string> key;
      // Only upload-mode shares need a content key from the user or the link; other encrypted
      // shares pass none.
      if (context->info.isUploadMode) key = uploadContentKey(*context);
      context->e2ee = client.buildE2EEContext(context->info.baseURL, context->info.isUploadMode, key);
      if (!context->e2ee)
        throw DownloadError(console::_("The share is encrypted but offers no encryption manifest"));
      // When the share's page embeds the chunk tags, receive hands them to its client, and no
      // TagPrefetcher is started.
      context->embeddedTags = client.embeddedTags();
      if (context->info.isUploadMode) log(console::_("\u2713 Encryption key verified successfully"));
    }
  }
  context_ = std::move(context);
  return *context_;
}

// Resolving the Context here lets dispatchHTTP reuse it from the cache instead of probing again.
std::string OvdDownloader::downloadFile(const std::string& url, const std::string& outputPath, bool resume,
                                        const DownloadAuth& auth) {
  cancelled_ = false;
  checkOutputLocation(outputPath);
  Context& context = resolveContext(url, auth);
  // The direct peer-to-peer and WebRTC engines are not part of this build:
  // every share downloads over HTTP.
  if (!context.info.isGenericURL && context.info.supportsWebRTC && !settings_.disableWebRTC)
    log(console::_("WebRTC not supported, using HTTP download..."));
  return dispatchHTTP(url, outputPath, resume, auth);
}

std::string HTTPDownloader::downloadFile(const std::string& url, const std::string& outputPath, bool resume,
                                         const DownloadAuth& auth) {
  cancelled_ = false;
  checkOutputLocation(outputPath);
  return dispatchHTTP(url, outputPath, resume, auth);
}

// Generic addresses are reported as transport "http" and shares as "http-fallback".
// DISABLE_HTTP_FALLBACK refuses shares only.
std::string HTTPDownloader::dispatchHTTP(const std::string& url, const std::string& outputPath, bool resume,
                                         const DownloadAuth& auth, int64_t stdoutWritten) {
  Context& context = resolveContext(url, auth);
  if (settings_.disableHTTPFallback && !context.info.isGenericURL)
    throw DownloadError(console::_("HTTP fallback disabled via DISABLE_HTTP_FALLBACK"));
  if (context.info.isGenericURL) {
    log(console::_("\u26a0\ufe0f  This is not a Ovidrop URL, downloading directly via HTTP (like wget)..."));
    return downloadViaHTTP(context, outputPath, resume, "http", stdoutWritten);
  }
  return downloadViaHTTP(context, outputPath, resume, "http-fallback", stdoutWritten);
}

// The state of one HTTP download, shared by its steps.
struct HTTPDownloader::Transfer {
  Transfer(Context& c, std::string t) : context(c), transport(std::move(t)) {}
  Context& context;
  std::string transport;
  bool share = false;       // a share of this program (not a generic address)
  std::string downloadURL;  // where the content is fetched
  util::HTTPHeaders headers;
  int64_t size = 0;  // announced size; < 0 or 0: unknown until the first reply gives a length
  std::string fileName;
  // Emplaced only after probeMetadata, because choosing the target needs the file name and size.
  std::optional<DownloadTarget> target;
  // startProgress replaces this whenever the total becomes known.
  std::unique_ptr<console::Progress> progress;
  // Checksum this transfer: a share downloaded from its first byte, until a retry resumes it.
  bool verify = false;
  content::TransferChecksumStore checksumStore;
  std::unique_ptr<content::TransferChecksumSession> checksum;
  // Taken from the OVD-DownloadId response header. Without it, completeDownload sends no
  // acknowledgement.
  std::optional<std::string> downloadId;  // the server's identifier of this download
};

// The order is required: prepareRequest sets the URL, the headers and the origin's adapter that
// probeMetadata uses. probeMetadata supplies the name and size that DownloadTarget needs.
std::string HTTPDownloader::downloadViaHTTP(Context& context, const std::string& outputPath, bool resume,
                                            const std::string& transport, int64_t stdoutWritten) {
  if (callbacks_.transport) callbacks_.transport(transport);
  Transfer t{context, transport};
  t.share = !context.info.isGenericURL;
  prepareRequest(t);
  probeMetadata(t);
  if (t.size < 0) log(console::_f("Downloading {} (unknown bytes)", t.fileName));

  // Resume records name the link with credentials masked. For a share this is its base URL;
  // otherwise it is the address without its fragment.
  const std::string recordURL =
      util::maskCredentials(t.share ? context.info.baseURL : withoutFragment(context.url));
  t.target.emplace(outputPath, t.fileName, t.size, resume, recordURL, stdoutWritten,
                   [this](const std::string& line) { log(line); });
  const int64_t resumePos = t.target->resumePosition();
  // Nothing is fetched when the file already holds the known size; the target reports the position
  // as at most the size. An existing 12-byte file for a 10-byte download gives position 10 and
  // lands here. No checksum check or acknowledgement follows.
  if (t.size > 0 && resumePos >= t.size && !t.target->toStdout()) {
    t.target->complete();
    startProgress(t, t.size);
    t.progress->setDescription(console::_("File already downloaded"));
    t.progress->update(t.size, true, "", true);
    return t.target->path().string();
  }
  if (resumePos > 0)
    log(console::_f("Resuming download from {} / {}", util::formatSize(resumePos), util::formatSize(t.size)));

  // Only a share that starts from byte 0 is checksummed, because the bytes of a resumed file never
  // pass through this checksum session.
  t.verify = t.share && resumePos == 0;
  const int64_t finalSize = receive(t, resume);
  completeDownload(t, finalSize);
  return t.target->toStdout() ? "-" : t.target->path().string();
}

void HTTPDownloader::prepareRequest(Transfer& t) {
  const URLInfo& info = t.context.info;
  // A share is fetched from base + "/download", with "?query" appended when there is a query. Any
  // other address is fetched as given, minus the fragment.
  t.downloadURL = t.share
                      ? t.context.endpoint("/download") + (info.urlQuery.empty() ? "" : "?" + info.urlQuery)
                      : withoutFragment(t.context.url);
  t.headers = t.context.headers(t.share);
  // Shares always arrive with "http-fallback" from dispatchHTTP, so in practice they carry this
  // header.
  if (t.share && t.transport != "http") t.headers.set("X-OVD-Transfer-Transport", t.transport);

  const std::string& url = t.downloadURL;
  std::string origin = url.substr(0, url.find('/', url.find("://") + 3)) + "/";
  std::optional<std::string> pin;
  {
    std::lock_guard lock(pinsMutex_);
    auto it = pins_.find(origin.substr(0, origin.size() - 1));
    if (it != pins_.end()) pin = it->second;
  }
  // The adapter is mounted again on every download and carries the pin when one is set for the
  // origin.
  session_->mount(origin, util::StallResilientAdapter(std::nullopt, settings_.chunkSize,
                                                      std::vector<std::string>{"GET"}, pin));
}

void HTTPDownloader::probeMetadata(Transfer& t) {
  util::RequestOptions options;
  options.headers = t.headers;
  // A share's HEAD does not follow redirects, while a generic address does. The total timeout is
  // the connect timeout plus 20 s.
  options.followRedirects = !t.share;
  options.totalTimeout = std::chrono::seconds(settings_.connectTimeoutSeconds + 20);
  options.connectTimeout = std::chrono::seconds(settings_.connectTimeoutSeconds);
  util::HTTPResponse reply;
  try {
    reply = session_->request("HEAD", t.downloadURL, options);
  } catch (const core::UserInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    throw DownloadError(console::_f("Failed to get file metadata: {}", failureText(e)));
  }
  if (reply.status == 404) throw DownloadError(console::_("File not found or expired"));
  if (reply.status >= 400)
    throw DownloadError(console::_f("Failed to get file metadata: HTTP {}", reply.status));
  // The size comes from Content-Length, then from OVD-FileSize. 0 means unknown, and a length the
  // first GET reply gives later can still fill it in.
  int64_t size = headerInt(reply.headers, "Content-Length").value_or(0);
  if (size == 0) size = headerInt(reply.headers, "OVD-FileSize").value_or(0);
  // The GET retry happens only for a generic, non-OVD server that literally sent "Content-Length:
  // 0".
  if (size == 0 && !t.share && !isOvdServer(reply.headers) && reply.headers.get("Content-Length") == "0") {
    // Some front ends answer HEAD with a zero length: ask with a GET whose body is not read.
    util::RequestOptions get = options;
    struct HeadersOnly {};
    // Throwing from the header callback ends the request before any body is read. Every failure is
    // swallowed, so the size stays 0 then.
    get.onHeaders = [&](const util::HTTPResponse& r) {
      size = headerInt(r.headers, "Content-Length").value_or(0);
      throw HeadersOnly{};
    };
    try {
      session_->request("GET", t.downloadURL, get);
    } catch (const HeadersOnly&) {
    } catch (const std::exception&) {
    }
  }
  t.size = size;
  auto disposition = reply.headers.get("Content-Disposition");
  // The name comes from Content-Disposition. Without it, a share uses "download.bin" and a generic
  // address uses its URL path. The result is always sanitized.
  std::optional<std::string> named =
      disposition ? fileNameFromContentDisposition(*disposition) : std::nullopt;
  if (!named) named = t.share ? std::string("download.bin") : fileNameFromURLPath(t.downloadURL);
  t.fileName = sanitizeFileName(*named);
}

void HTTPDownloader::startProgress(Transfer& t, int64_t total) {
  console::ProgressOptions options;
  // With no positive total, the progress shows no size. The bar is used only when standard error
  // is a terminal.
  if (total > 0) options.totalSize = total;
  options.loggerCallback = [this](const std::string& line) { log(line); };
  options.useBar = ::isatty(STDERR_FILENO) == 1;
  options.description = console::_("Downloading");
  t.progress = std::make_unique<console::Progress>(std::move(options));
}

// Opens the output and runs one GET per attempt from the bytes written so far, feeding the body
// through the DownloadSink pipeline. A network error is retried with a growing delay, up to the
// configured number of attempts. Every exit saves the resume record with the bytes written, and
// the result is the absolute byte count.
int64_t HTTPDownloader::receive(Transfer& t, bool resume) {
  Context& context = t.context;
  DownloadTarget& target = *t.target;
  const bool toStdout = target.toStdout();
  const fs::path& path = target.path();
  const int64_t resumePos = target.resumePosition();
  const bool nameFromServer = target.nameFromServer();
  int64_t& size = t.size;

  DownloadOutput output;
  if (toStdout)
    output.openStdout();
  else
    output.openFile(path, resumePos > 0, nameFromServer && resumePos == 0 && !resume, nameFromServer);
  // Remembers whether this run started an empty file, so that a zero-length leftover can be
  // removed on failure.
  const bool freshFile = !toStdout && resumePos == 0;
  // The device and inode of the opened file are recorded so that a later resume can tell whether
  // it is the same file.
  if (target.keepsRecord()) {
    auto [device, inode] = output.identity();
    target.track(device, inode);
  }

  if (t.verify) t.checksum = t.checksumStore.begin("http", context.e2ee.has_value());

  startProgress(t, size);
  // Fetches the tags of encrypted chunks; outlives the sink, whose stages use it.
  E2EEClient e2eeClient(*session_, context.headers(true));
  if (context.embeddedTags) e2eeClient.setEmbeddedTags(*context.embeddedTags);
  // Of whole chunks when encrypted.
  const size_t unit = context.e2ee ? static_cast<size_t>(context.e2ee->chunkSize) : 1;
  // A piece is the largest whole number of units within 256 KiB, and at least one unit. Plain data
  // gives 256 KiB pieces with depth 2 MiB / 256 KiB = 8. A 1 MiB encrypted chunk gives 1 MiB
  // pieces, and the depth is clamped up from 2 to 3.
  const size_t pieceSize = unit * std::max<size_t>(1, PIECE_SIZE / unit);
  const size_t depth = std::clamp<size_t>(PIPELINE_MEMORY / pieceSize, 3, 16);
  DownloadSink sink(output, pieceSize, depth);
  sink.startChecksum(t.checksum.get());
  // The sink counts from the resume position, so written() is an absolute offset in the file.
  sink.setWritten(resumePos);
  sink.onWrite = [&] {
    t.progress->update(sink.written());
    // The progress callback receives -1 while the size is unknown.
    if (callbacks_.progress) callbacks_.progress(sink.written(), size > 0 ? size : -1);
  };

  // Raised by the poller's callback; checkAbort rethrows the poller's error only after this is
  // set.
  std::atomic<bool> serverFailed{false};
  std::unique_ptr<StatusPoller> poller;
  if (t.share)
    poller = std::make_unique<StatusPoller>(*session_, context.headers(true), context.endpoint("/status"),
                                            [&serverFailed] { serverFailed = true; });
  // Called on each transfer tick, before each body piece, after each request and during the retry
  // delay, so a cancel or server failure stops work within one of these steps.
  auto checkAbort = [&] {
    if (cancelled_) throw DownloadCancelled();
    if (serverFailed && poller)
      if (auto e = poller->error()) std::rethrow_exception(e);
  };

  int attempt = 0;
  bool complete = false;
  try {
    while (true) {
      const int64_t from = sink.written();
      int64_t expectedStart = from;
      // Each attempt gets a fresh decryptor positioned at the resume point. The server's reply
      // must begin at the start of the chunk holding that point. With 65536-byte chunks and from =
      // 200000, the expected start is 196608.
      if (context.e2ee) {
        std::unique_ptr<TagPrefetcher> prefetcher;
        if (!context.embeddedTags)
          prefetcher = std::make_unique<TagPrefetcher>(
              [&e2eeClient, base = context.e2ee->baseURL](uint64_t start, uint64_t count) {
                return e2eeClient.fetchTags(base, start, count);
              },
              depth * pieceSize / unit);
        sink.setDecryptor(e2eeClient.createHTTPDecryptor(*context.e2ee, static_cast<uint64_t>(from)), unit,
                          std::move(prefetcher));
        expectedStart = from - from % static_cast<int64_t>(context.e2ee->chunkSize);
      }
      sink.limitTo(expectedStart, size > 0 ? size : -1);
      util::RequestOptions options;
      options.headers = t.headers;
      // Only a resumed attempt sends an open-ended Range, so a first attempt asks for the whole
      // body.
      if (from > 0) options.range = util::ByteRange{from, std::nullopt};
      options.connectTimeout = std::chrono::seconds(settings_.connectTimeoutSeconds);
      options.stallTimeout = std::chrono::seconds(settings_.readTimeoutSeconds);
      options.receiveBufferSize = RECEIVE_BUFFER_SIZE;
      options.onTick = checkAbort;
      options.onHeaders = [&](const util::HTTPResponse& r) {
        if (r.status != 200 && r.status != 206)
          throw DownloadError(console::_f("HTTP download failed: {}", r.status));
        // A resumed attempt needs 206. A 200 would restart the body at byte 0 on top of bytes
        // already written.
        if (from > 0 && r.status != 206) throw DownloadError(console::_("Server does not support resume"));
        if (r.status == 206) {
          auto range = r.headers.get("Content-Range").value_or("");
          int64_t start = -1;
          // The start is read from "bytes <start>-<end>/<total>". A missing "bytes " prefix leaves
          // -1, which never matches, so the reply is refused.
          if (range.rfind("bytes ", 0) == 0)
            start = http::parseInteger(range.substr(6, range.find('-') - 6)).value_or(-1);
          if (start != expectedStart)
            throw DownloadError(
                console::_f("Server answered a different range ({}) than the one asked for (from {})", range,
                            expectedStart));
        }
        if (auto id = r.headers.get("OVD-DownloadId")) t.downloadId = *id;
        // Only a reply from byte 0 may fix an unknown size. The limit and the progress are then
        // reset to it.
        if (size <= 0 && from == 0) {
          // The size was unknown: a length on the first reply makes it known.
          if (auto length = headerInt(r.headers, "Content-Length"); length && *length > 0) {
            size = *length;
            sink.limitTo(expectedStart, size);
            startProgress(t, size);
          }
        }
      };
      options.onBody = [&](std::string_view data) {
        checkAbort();
        sink.feed(data);
      };
      try {
        // After the body ends, the server status is polled once more before finish() flushes the
        // pipeline. A failure reported in that poll therefore prevents the download from being
        // accepted.
        session_->request("GET", t.downloadURL, std::move(options));
        checkAbort();
        if (poller)
          if (auto e = poller->checkNow()) std::rethrow_exception(e);
        sink.finish();
        sink.setDecryptor(nullptr, 0);
        break;
      } catch (const std::exception& e) {
        // Standard output is never retried here. With a maximum of 0 attempts, the first network
        // error ends the download.
        bool retryable = isNetworkError(e) && !toStdout && attempt < settings_.resumeMaxAttempts;
        if (!retryable) throw;
        // Keep what arrived whole; a partial encrypted chunk is fetched again.
        if (!context.e2ee)
          sink.drain();
        else
          sink.discard();
        sink.setDecryptor(nullptr, 0);
        // Saving the record now keeps the resume point even if the program stops during the delay
        // below.
        target.keep(sink.written());
        ++attempt;
        // After the first retry, verification stays off for this transfer, so completeDownload
        // skips verifyChecksum.
        if (t.verify) {
          t.verify = false;
          sink.stopChecksum();
          t.checksum->abort();
        }
        log(console::_f("Resuming HTTP download from {} after connection error ({}/{})", sink.written(),
                        attempt, settings_.resumeMaxAttempts));
        double delay = settings_.retryDelay(attempt);
        logger().info("Retrying in {:.1f} s: {}", delay, e.what());
        auto until = Clock::now() + std::chrono::duration<double>(delay);
        // The delay is slept in steps of at most 100 ms, checking for cancel and interrupt between
        // them.
        while (Clock::now() < until) {
          checkAbort();
          if (core::interruptRequested()) throw core::UserInterrupt();
          std::this_thread::sleep_for(std::min<Clock::duration>(
              100ms, std::chrono::duration_cast<Clock::duration>(until - Clock::now())));
        }
      }
    }
    complete = true;
  } catch (const core::UserInterrupt&) {
    // An interrupt, a folder change or a cancel leaves the partial file and its record in place
    // for a later resume, and the exception passes on unchanged.
    if (poller) poller->stop();
    sink.abandon();
    target.keep(sink.written());
    throw;
  } catch (const content::FolderChangedException&) {
    if (poller) poller->stop();
    sink.abandon();
    target.keep(sink.written());
    throw;
  } catch (const DownloadCancelled&) {
    if (poller) poller->stop();
    sink.abandon();
    target.keep(sink.written());
    throw;
  } catch (const std::exception& e) {
    // An error the server reported through the poller takes precedence over the local exception.
    // Everything else is rethrown as a DownloadError.
    std::exception_ptr reported;
    if (poller) {
      reported = poller->checkNow();
      poller->stop();
    }
    t.progress->finishBar(false);
    sink.abandon();
    output.close();
    if (freshFile && !complete) {
      std::error_code rm;
      // Only an empty file this run started is removed; any bytes received stay for a resume.
      if (fs::exists(path, rm) && fs::file_size(path, rm) == 0) fs::remove(path, rm);
    }
    target.keep(sink.written());
    if (reported) std::rethrow_exception(reported);
    if (dynamic_cast<const DownloadError*>(&e)) throw;
    if (dynamic_cast<const util::RedirectError*>(&e)) throw DownloadError(failureText(e));
    if (isNetworkError(e))
      throw DownloadError(console::_f("Network error during HTTP download: {}", e.what()));
    throw DownloadError(console::_f("HTTP download failed: {}", e.what()));
  }
  if (poller) poller->stop();
  output.close();
  // The count includes the resume position, so completeDownload compares it with the full size.
  return sink.written();
}

void HTTPDownloader::completeDownload(Transfer& t, int64_t finalSize) {
  // Only a share with a known size must arrive whole. A generic address that ends short is
  // accepted as complete.
  if (!t.target->toStdout() && t.share && t.size > 0 && finalSize != t.size) {
    t.target->keep(finalSize);
    throw DownloadError(console::_f("Download incomplete: {} != {} bytes", finalSize, t.size));
  }
  // Complete: a later --resume has nothing to continue (and a file that then
  // fails its checksum is not taken for a finished download).
  t.target->complete();
  t.progress->update(finalSize, true, "", true);
  t.progress->finishBar(true);
  // The checksum is checked after complete(), so a mismatch throws without the file being taken
  // for a partial download. The acknowledgement follows the check, so a throw there skips it.
  if (t.verify && t.checksum) verifyChecksum(t);
  if (t.share && t.downloadId) acknowledge(t, finalSize);
}

// The local checksum is committed first. The server's /checksum is then polled until it reports
// ready. A request that throws ends the polling, and if no ready reply arrives the comparison is
// skipped with only a debug line. A verdict other than VERIFIED prints nothing, while a
// ContentError fails the download.
void HTTPDownloader::verifyChecksum(Transfer& t) {
  auto record = t.checksum->commit();
  std::optional<core::Object> remote;
  const auto started = Clock::now();
  for (int i = 0; i < CHECKSUM_READY_POLL_RETRIES && Clock::now() - started < CHECKSUM_READY_OVERALL_BUDGET;
       ++i) {
    util::RequestOptions options;
    options.headers = t.context.headers(true);
    options.totalTimeout = CHECKSUM_READY_REQUEST_TIMEOUT;
    options.connectTimeout = CHECKSUM_READY_REQUEST_TIMEOUT;
    options.maxBodySize = 8 * 1024 * 1024;
    try {
      auto reply = session_->request("GET", t.context.endpoint("/checksum"), options);
      if (reply.status == 200) {
        auto data = core::parseJSON(reply.body);
        if (data.isObject()) {
          const core::Value* ready = data.asObject().find("ready");
          if (ready && ready->isBool() && ready->asBool()) {
            remote = data.asObject();
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      logger().debug("Checksum poll failed: {}", e.what());
      break;
    }
    // The sleep also follows a reply that was not ready, including after the last try.
    std::this_thread::sleep_for(CHECKSUM_READY_POLL_INTERVAL);
  }
  if (!remote) {
    logger().debug("Checksum not available in time; comparison skipped");
    return;
  }
  try {
    if (content::verifyRemoteChecksum(record.checksum, record.size, "http", *remote) ==
        content::ChecksumVerdict::VERIFIED)
      log(console::_("Checksum verified"));
  } catch (const content::ContentError& e) {
    throw DownloadError(e.what());
  }
}

// Posts {downloadId, receivedBytes} to /complete. A failure is only logged at debug level and does
// not fail the download.
void HTTPDownloader::acknowledge(Transfer& t, int64_t finalSize) {
  util::RequestOptions options;
  options.headers = t.context.headers(true);
  options.headers.set("Content-Type", "application/json");
  options.body = core::dumpJSON(core::Object{{"downloadId", *t.downloadId}, {"receivedBytes", finalSize}});
  options.totalTimeout = 10s;
  options.connectTimeout = 10s;
  try {
    session_->request("POST", t.context.endpoint("/complete"), std::move(options));
  } catch (const std::exception& e) {
    logger().debug("Completion not acknowledged: {}", e.what());
  }
}

}  // namespace ovd::download
