/*
 * Runs one share from start to end. A share server is bound, and a tunnel is started toward its
 * port. The server session is built with its authentication settings, and the link is printed and
 * recorded. Serving then runs on a background thread while the caller polls for completion,
 * interrupts or a stop request. run() wraps runServerShare() and turns its outcome into the
 * reporter's created, started, stopped, failed or completed notifications. prepareServerSession
 * must come before emitShareLink, because emitShareLink reads the recipient-auth config that the
 * first one stores in context.session. TunnelGuard stops the tunnel on every exit from
 * runServerShare.
 */
#include "runtime/single_share_runtime.h"

#include "share/recipient_auth.h"

#include <chrono>
#include <thread>

#include "config/settings.h"
#include "console/i18n.h"
#include "content/source_reader.h"
#include "core/env.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/logging.h"
#include "core/ovd_event.h"
#include "server/share_server.h"
#include "tunnel/tunnel_runner.h"
#include "util/clipboard.h"

namespace ovd::runtime {
namespace {

core::Logger log() { return core::getLogger("ovd.runtime"); }

// Stops the tunnel whenever the share's serving ends, normally or not.
struct TunnelGuard {
  tunnel::TunnelRunner* runner;
  // Errors are logged rather than thrown, because this destructor also runs while an exception
  // unwinds, where a second throw would end the process.
  ~TunnelGuard() {
    try {
      if (runner) runner->stop();
    } catch (const std::exception& e) {
      log().debug("Tunnel stop failed: {}", e.what());
    }
  }
};

}  // namespace

int SingleShareRuntime::run(share::ShareRequest& request, share::ShareExecutionContext& context,
                            std::shared_ptr<content::SourceReader> reader, std::optional<uint64_t> size,
                            bool torDetected) {
  const auto& reporter = context.reporter;
  // Reusing an existing session's id keeps every notification and event of this share under one
  // uid.
  const std::string uid = context.session ? context.session->id : share::ShareSession::generateUID();
  reporter.notifyShareCreated(uid, reader->contentName(),
                              size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : std::nullopt,
                              request.upload ? "server" : "p2p");
  int status = 0;
  try {
    reporter.notifyShareStarted(uid);
    // An early stop returns from run() directly, so neither the failed nor the completed
    // notification below is sent.
    if (context.isStopRequested()) return 0;
    status = runServerShare(request, context, reader, size, uid, torDetected);
  } catch (const core::UserInterrupt&) {
    reporter.notifyShareStopped(uid, context.session ? context.session->downloads : 0);
    throw;
  } catch (const std::exception& e) {
    reporter.notifyShareFailed(uid, e.what());
    throw;
  }
  if (status != 0) {
    reporter.notifyShareFailed(uid, "Share exited with code " + std::to_string(status));
  } else if (!context.isStopRequested() && !context.paused && context.result &&
             (!context.session || context.session->status != share::ShareStatus::ONLINE)) {
    reporter.notifyShareCompleted(uid);
  }
  return status;
}

std::shared_ptr<share::ServerSession> SingleShareRuntime::prepareServerSession(
    share::ShareRequest& request, share::ShareExecutionContext& context,
    std::shared_ptr<content::SourceReader> reader, const std::string& uid, int port, const std::string& domain,
    bool torDetected, config::NetworkPolicy networkPolicy) {
  // An empty password protects nothing: it never turns authentication on
  // (and the sender is never told it did).
  std::optional<std::string> password = request.authPassword;
  // The request's password wins. An absent or empty one falls back to OVD_AUTH_PASSWORD, and an
  // empty result disables authentication, so authUser is set only when a password survives.
  if (!password || password->empty()) password = core::getEnv("OVD_AUTH_PASSWORD");
  if (password && password->empty()) password.reset();
  share::ServerConfig config;
  config.maxDownloads = request.maxDownloads;
  config.timeout = request.timeout;
  config.authPassword = password;
  if (password) config.authUser = request.authUser;
  // WebRTC is on by default unless relay is forced or Tor was detected.
  config.defaultWebRTC = !request.forceRelay && !torDetected;
  config.e2eeEnabled = request.e2ee;
  config.torEnabled = torDetected;
  config.recipientAuth = share::RecipientAuth::createFromArgs(request.toDict());

  auto session = std::dynamic_pointer_cast<share::ServerSession>(context.session);
  // A session that is not a ServerSession is copied into a new ServerSession and put back into the
  // context, so later dynamic casts, as in emitShareLink, find it. With no session at all, the
  // call is a logic error.
  if (!session) {
    if (!context.session) throw std::logic_error("Cannot prepare a server without a ServerSession.");
    // An upload session becomes a served session with the same identity.
    session = std::make_shared<share::ServerSession>(*context.session);
    context.session = session;
  }
  session->id = uid;
  session->reader = std::move(reader);
  session->config = std::move(config);
  session->port = port;
  session->attachTunnel(domain, std::move(networkPolicy));
  return session;
}

void SingleShareRuntime::emitShareLink(const share::ShareRequest& request, share::ShareExecutionContext& context,
                                       const std::string& uid, const std::string& link,
                                       const content::SourceReader& reader, std::optional<uint64_t> size,
                                       const std::string& tunnelType) {
  const auto& reporter = context.reporter;
  reporter.output(
      console::_("Please share the link below with the person you'd like to share the file with."));
  reporter.output(link);
  reporter.output("");
  // Copies to the clipboard unless the request explicitly disables it; an unset value still
  // copies.
  if (!request.disableClipboard.value_or(false)) util::copy2Clipboard(link);
  auto result = share::ShareResult::make(request.file, reader.contentName(),
                                         size ? std::optional<int64_t>(static_cast<int64_t>(*size)) : std::nullopt,
                                         "p2p", tunnelType, link, request.e2ee);
  result.user = config::SettingsGetter::instance().getFeatureManager().user();
  // The recipient-auth fields are filled only for a ServerSession whose recipient auth is enabled;
  // otherwise the result keeps its defaults.
  if (auto server = std::dynamic_pointer_cast<share::ServerSession>(context.session)) {
    if (const auto& auth = server->config.recipientAuth; auth && auth->isEnabled()) {
      result.recipientAuth = std::string(share::recipientAuthModeValue(auth->mode()));
      result.pubkeyEnabled = auth->requiresPubkey();
      result.pickupCode = auth->pickupCode();
    }
  }
  // The result must be created first: notifyShareLinkCreated dereferences context.result on the
  // next line.
  context.createShareResult(std::move(result));
  reporter.notifyShareLinkCreated(*context.result, uid);
  reporter.output(console::_("Please keep the application running so the recipient can download the file."));
  if (config::SettingsGetter::instance().isCLIMode()) {
    reporter.output(console::_("Press Ctrl+C to terminate the program when done."));
    reporter.output("");
  } else {
    reporter.output("");
  }
}

int SingleShareRuntime::runServerShare(share::ShareRequest& request, share::ShareExecutionContext& context,
                                       std::shared_ptr<content::SourceReader> reader, std::optional<uint64_t> size,
                                       const std::string& uid, bool torDetected) {
  const auto& reporter = context.reporter;
  // The listening socket is bound once, here, and kept: no check-then-bind race.
  server::ShareServerOptions serverOptions;
  serverOptions.output = [&reporter](const std::string& line) { reporter.output(line); };
  // The server is bound before the tunnel starts, because runner->start needs its port. A missing
  // port becomes 0.
  auto server = server::MultiShareServer::bind(static_cast<uint16_t>(request.port.value_or(0)), serverOptions);
  auto runner = tunnel::createTunnelRunner(
      size ? static_cast<int64_t>(*size) : 0, context.proxyConfig, [&reporter](const std::exception& e) {
        reporter.sendException(nullptr, e.what(), std::nullopt,
                               console::N_("Unable to create tunnel by your tunnel "
                                           "configuration."));
      });
  // Declared after runner, so it is destroyed first and calls stop() while the runner still
  // exists.
  TunnelGuard guard{runner.get()};

  std::string tunnelType = runner->getTunnelType();
  if (!tunnelType.empty() && tunnelType != "default")
    reporter.output(console::_f("Using tunnel: {}", tunnelType));
  if (auto proxy = runner->getProxyInfo()) {
    reporter.output(console::_f("Establishing tunnel connection via proxy {}...", *proxy));
  } else {
    reporter.output(console::_("Establishing tunnel connection..."));
  }
  reporter.output("");
  tunnel::TunnelAddress address = runner->start(server->port(), uid);
  std::string link = address.link + uid;
  // Stop requests are checked between the slow steps. Returning here, before any link is emitted,
  // leaves context.result unset, so run() reports no completion.
  if (context.isStopRequested()) return 0;

  auto session = prepareServerSession(request, context, reader, uid, server->port(), address.domain, torDetected,
                                      runner->networkPolicy());
  session->link = link;
  if (context.isStopRequested()) return 0;
  emitShareLink(request, context, uid, link, *reader, size, runner->resolvedType());
  if (session->config.authPassword) {
    reporter.output(
        console::_f("Authentication enabled - Username: {}", session->config.authUser.value_or("ovd")));
    reporter.output("");
  }
  if (const auto& auth = session->config.recipientAuth; auth && auth->requiresPickup() && auth->pickupCode()) {
    reporter.output(console::_f("Pickup code: {}", *auth->pickupCode()));
    reporter.output("");
  }

  // The session is registered before serving starts, so it is there for the first request that
  // reaches serveForever.
  server->addSession(session);
  core::Object fields = session->config.eventFields();
  core::Payload starting{{"uid", uid}, {"port", static_cast<int64_t>(server->port())}, {"domain", address.domain}};
  for (const auto& [k, v] : fields) starting.set(k, v);
  core::OvdEvent::serverStarting.trigger(starting);

  std::exception_ptr servingError;
  // The thread captures locals by reference, so every exit path below must join it through
  // finish(). Catching everything keeps an exception on this thread from ending the process.
  std::thread serving([&] {
    try {
      server->serveForever();
    } catch (...) {
      servingError = std::current_exception();
    }
  });
  reporter.notifyShareAvailable(uid, *context.result);

  // shutdown() makes serveForever return; join follows it. Destroying a still joinable std::thread
  // would call std::terminate.
  auto finish = [&] {
    server->shutdown();
    if (serving.joinable()) serving.join();
  };
  try {
    // Wakes every 500 ms to notice an interrupt, which throws, or a stop request, which breaks.
    // Both leave through finish().
    while (!server->waitDone(std::chrono::milliseconds(500))) {
      core::throwIfInterrupted();
      if (context.isStopRequested()) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  // A requested stop ends with status 0 even if the server recorded an error. Otherwise a server
  // error becomes an OvdError, which run() reports as a failure.
  if (context.isStopRequested()) return 0;
  if (server->hasError())
    throw core::OvdError(console::_("Server encountered an error during file sharing."));
  return 0;
}

}  // namespace ovd::runtime
