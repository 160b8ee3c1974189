/*
 * Opens connections to relays, either directly or through a SOCKS5 or HTTP CONNECT proxy. dial is
 * the blocking path: it connects with a timeout and runs the proxy handshake, and measureLatency
 * times it. openStream is the asynchronous path and ends in a TLS stream. The direct dialer
 * resolves, connects and handshakes on the event loop. The proxy dialers run the blocking dial on
 * a detached thread and post the socket back to the loop, where a TLSOpening adopts it. TLSOpening
 * owns the stream, its timer and the callback, and makes sure the callback runs once.
 * dialerForProxy picks the dialer from the proxy settings or from the SOCKS5 environment variable,
 * and proxyBypassed applies no_proxy.
 */
#include "tunnel/tunnel_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <thread>
#include <vector>

#include "core/env.h"
#include "core/logging.h"
#include "tunnel/socket_reader.h"
#include "core/text.h"
#include "tunnel/tunnel_tls_stream.h"

namespace ovd::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

core::Logger& log() {
  static core::Logger logger = core::getLogger("ovd.tunnel.dialer");
  return logger;
}

// Used only in messages; an IPv6 host is not bracketed here.
std::string hostPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// ---- text encodings ----

bool isASCII(std::string_view text) {
  // Compares the bytes as unsigned, so any UTF-8 lead or continuation byte counts as non-ASCII; an
  // empty string counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

// The host as the SOCKS5 proxy receives it: ASCII names unchanged, others
// converted to their IDNA (punycode) form.
std::string idnaEncoded(const std::string& host) {
  // An ASCII host is passed on unchecked; only non-ASCII names go through UTS #46 processing.
  if (isASCII(host)) return host;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(uidna_openUTS46(UIDNA_DEFAULT, &status), uidna_close);
  if (U_FAILURE(status)) throw std::invalid_argument("IDNA conversion is not available");
  // A result longer than 1024 bytes makes ICU report a buffer overflow, which the check below
  // turns into std::invalid_argument.
  std::string out(1024, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // info.errors catches invalid labels that ICU reports without setting a failure status.
  if (U_FAILURE(status) || info.errors != 0)
    throw std::invalid_argument("Invalid destination host name: " + host);
  out.resize(static_cast<size_t>(length));
  return out;
}

// UTF-8 text as Latin-1 bytes; throws std::invalid_argument for characters beyond U+00FF.
std::string toLatin1(const std::string& text) {
  std::string out;
  // Only two-byte sequences led by 0xC2 or 0xC3 encode U+0080 to U+00FF. The lead's low two bits
  // and the next byte's six bits form the byte: "é" is C3 A9, and (3 << 6) | 0x29 gives 0xE9. A
  // lone 0xC2 or 0xC3 at the end throws.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
    } else {
      throw std::invalid_argument("Text cannot be sent to an HTTP proxy (not Latin-1)");
    }
  }
  return out;
}

// Latin-1 bytes as UTF-8 text.
std::string fromLatin1(std::string_view bytes) {
  // The inverse of toLatin1: byte 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, which is C3 A9.
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string base64(const std::string& data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes and then a NUL, hence the +1, which the
  // resize drops. For example, 7 bytes reserve 13 characters and keep 12.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool allDigits(std::string_view text) {
  // An empty string fails. The cast to unsigned char keeps std::isdigit defined for bytes of 0x80
  // and above.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// ---- asynchronous TLS opening ----

// One openStream in flight: owns the stream until it is handed out, and
// makes sure `done` runs exactly once.
struct TLSOpening : std::enable_shared_from_this<TLSOpening> {
  TLSOpening(asio::io_context& loop, std::shared_ptr<asio::ssl::context> context, std::string target,
             StreamCallback done)
      : stream(std::make_shared<TunnelTLSStream>(loop, std::move(context))),
        resolver(loop),
        timer(loop),
        target(std::move(target)),
        done(std::move(done)) {}

  // Created up front, so the timer can close its socket at any stage.
  std::shared_ptr<TunnelTLSStream> stream;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::string target;  // "host:port" for messages
  StreamCallback done;
  // Set by the first finish; later completions, and adopt, see it and do nothing.
  bool finished = false;
  // Set by the timer so that the failure its closing causes is reported as a timeout rather than
  // as a connection error.
  bool timedOut = false;

  // The handler holds a shared_ptr, which keeps the opening alive until the timer fires or finish
  // cancels it. A cancel arrives as an error code and is ignored. On expiry the handler cancels
  // resolution and closes the socket, so a pending connect or handshake fails and fail() reports
  // it as timed out.
  void armTimer(std::chrono::milliseconds timeout) {
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->finished) return;
      self->timedOut = true;
      self->resolver.cancel();
      error_code ignored;
      self->stream->stream.lowest_layer().close(ignored);
    });
  }

  // The callback is moved out and done is set to null, so the captures are released and a second
  // call finds nothing to run. On failure the socket is closed before the caller hears of it; on
  // success the stream is handed over.
  void finish(std::exception_ptr error) {
    if (finished) return;
    finished = true;
    timer.cancel();
    resolver.cancel();
    StreamCallback callback = std::move(done);
    done = nullptr;
    if (error) {
      error_code ignored;
      stream->stream.lowest_layer().close(ignored);
      callback(error, nullptr);
    } else {
      callback(nullptr, stream);
    }
  }

  void fail(const std::string& stage, const error_code& ec) {
    // Whatever error code the closed socket produced, a timed-out stage is reported as
    // SocketTimeoutError.
    if (timedOut) {
      finish(std::make_exception_ptr(SocketTimeoutError(stage + " to " + target + " timed out")));
      return;
    }
    std::string reason = ec.message();
    // For a handshake failure, OpenSSL's verify result replaces the generic Asio message with the
    // certificate reason, when verification was what failed.
    if (stage == "TLS handshake") {
      long verify = SSL_get_verify_result(stream->stream.native_handle());
      if (verify != X509_V_OK)
        reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    finish(std::make_exception_ptr(core::ConnectionError(stage + " to " + target + " failed: " + reason)));
  }

  void handshake(const std::string& serverName) {
    // Runs before async_handshake, so the settings for serverName are in place when the handshake
    // starts.
    TunnelSSLContext::configureClient(stream->stream.native_handle(), serverName);
    stream->stream.async_handshake(asio::ssl::stream_base::client,
                                   [self = shared_from_this()](const error_code& ec) {
                                     if (ec) {
                                       self->fail("TLS handshake", ec);
                                     } else {
                                       self->finish(nullptr);
                                     }
                                   });
  }

  // Takes over a connected socket and runs the handshake over it.
  void adopt(TcpSocket socket, const std::string& serverName) {
    if (finished) return;  // timed out meanwhile; `socket` closes here
    // getsockname supplies the family, so assign gets the matching protocol. If the call fails,
    // the zeroed address makes this v4.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    // The blocking timeout from dial is cleared; from here the opening's timer bounds the
    // handshake.
    socket.setTimeout(std::nullopt);
    error_code ec;
    stream->stream.lowest_layer().assign(protocol, socket.fd(), ec);
    // The TcpSocket still owns the descriptor here, so it is closed when `socket` goes out of
    // scope.
    if (ec) {
      fail("TLS setup", ec);
      return;
    }
    // Released only after a successful assign, so the descriptor has exactly one owner, the Asio
    // socket.
    socket.release();
    handshake(serverName);
  }
};

}  // namespace

// ---- TunnelDialer ----

std::optional<double> TunnelDialer::measureLatency(const std::string& host, int port,
                                                   std::chrono::milliseconds timeout) const {
  // The time covers the whole dial, which for a proxy dialer includes connecting to the proxy and
  // its handshake. Only core::ConnectionError (and what derives from it) becomes an absent result;
  // other exceptions, such as std::invalid_argument from a destination check, propagate.
  auto start = std::chrono::steady_clock::now();
  try {
    TcpSocket socket = dial(host, port, timeout);
    double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The socket closes as it leaves scope; it is opened only to measure the time.
    socket.shutdownRead();
    return elapsed;
  } catch (const core::ConnectionError& e) {
    log().debug("Latency probe to {} failed: {}", hostPort(host, port), e.what());
    return std::nullopt;
  }
}

double TunnelDialer::latencyWeightOf(std::string_view type) const {
  auto it = tunnelTypeWeights_.find(type);
  // A type without an entry weighs 1.0.
  return it == tunnelTypeWeights_.end() ? 1.0 : it->second;
}

bool TunnelDialer::isFallbackType(std::string_view type) const {
  return fallbackTunnelTypes_.find(type) != fallbackTunnelTypes_.end();
}

// ---- direct ----

TcpSocket DirectTunnelDialer::dial(const std::string& host, int port,
                                   std::chrono::milliseconds timeout) const {
  // The connect timeout also becomes the socket's I/O timeout for the calls that follow.
  TcpSocket socket = connectTCP(host, port, timeout);
  socket.setTimeout(timeout);
  return socket;
}

void DirectTunnelDialer::openStream(EventLoop& loop, const std::string& host, int port,
                                    std::shared_ptr<TunnelSSLContext::Context> context,
                                    const std::string& serverName, std::chrono::milliseconds timeout,
                                    StreamCallback done) const {
  auto opening =
      std::make_shared<TLSOpening>(loop, std::move(context), hostPort(host, port), std::move(done));
  // Posting means done never runs inside openStream itself and always runs on the loop's thread.
  asio::post(loop, [opening, host, port, serverName, timeout] {
    // Armed before resolving, so one budget covers resolution, connection and handshake together.
    opening->armTimer(timeout);
    opening->resolver.async_resolve(
        host, std::to_string(port),
        [opening, serverName](const error_code& ec, const tcp::resolver::results_type& results) {
          if (ec) {
            opening->fail("Resolving", ec);
            return;
          }
          // Tries each resolved endpoint in turn until one connects.
          asio::async_connect(opening->stream->stream.lowest_layer(), results,
                              [opening, serverName](const error_code& ec, const tcp::endpoint&) {
                                if (ec) {
                                  opening->fail("Connecting", ec);
                                  return;
                                }
                                error_code ignored;
                                // A failure to turn off Nagle is ignored; the connection works
                                // without it.
                                opening->stream->stream.lowest_layer().set_option(tcp::no_delay(true),
                                                                                  ignored);
                                opening->handshake(serverName);
                              });
        });
  });
}

// ---- proxies, common part ----

TcpSocket ProxyTunnelDialer::dial(const std::string& host, int port,
                                  std::chrono::milliseconds timeout) const {
  // Hosts matched by no_proxy are dialled directly with a fresh DirectTunnelDialer.
  if (proxyBypassed(host)) return DirectTunnelDialer().dial(host, port, timeout);
  // Runs before the proxy is contacted, so a host the proxy kind rejects throws without touching
  // the network.
  checkDestination(host);
  TcpSocket socket = connectTCP(proxy_.host, proxy_.port, timeout);
  socket.setTimeout(timeout);
  handshake(socket, host, port);  // on failure the socket closes as the error passes
  return socket;
}

void ProxyTunnelDialer::openStream(EventLoop& loop, const std::string& host, int port,
                                   std::shared_ptr<TunnelSSLContext::Context> context,
                                   const std::string& serverName, std::chrono::milliseconds timeout,
                                   StreamCallback done) const {
  auto opening =
      std::make_shared<TLSOpening>(loop, std::move(context), hostPort(host, port), std::move(done));
  // Only handlers posted to the loop touch the opening; the worker thread never touches it
  // directly.
  asio::post(loop, [opening, timeout] { opening->armTimer(timeout); });
  // The caller may drop the dialer before the worker ends: the worker holds it.
  auto self = std::static_pointer_cast<const ProxyTunnelDialer>(shared_from_this());
  // Keeps the loop's run() from returning while the worker is still dialling; it is released after
  // the result is posted.
  auto work = asio::make_work_guard(loop);
  std::thread([self, opening, host, port, serverName, timeout, work = std::move(work), &loop]() mutable {
    std::exception_ptr error;
    TcpSocket socket;
    try {
      socket = self->dial(host, port, timeout);
    } catch (...) {
      error = std::current_exception();
    }
    // The socket goes into a shared_ptr so the posted lambda can capture it by copy.
    auto shared = std::make_shared<TcpSocket>(std::move(socket));
    asio::post(loop, [opening, error, shared, serverName] {
      if (error) {
        // A dial that failed after the timer expired is reported as a timeout of the connecting
        // stage. Otherwise the dial's own error is passed on, and finish ignores it if the opening
        // has already ended.
        if (!opening->finished && opening->timedOut) {
          opening->fail("Connecting", {});
        } else {
          opening->finish(error);
        }
        return;
      }
      // If the opening has already finished, adopt returns at once and the socket closes.
      opening->adopt(std::move(*shared), serverName);
    });
    work.reset();
  }).detach();
}

// The base check accepts every host; the HTTP CONNECT dialer overrides it.
void ProxyTunnelDialer::checkDestination(const std::string&) const {}

std::optional<std::string> ProxyTunnelDialer::displayURL() const {
  // The password is never shown, and the username only when it is non-empty.
  std::string user = proxy_.username && !proxy_.username->empty() ? *proxy_.username + "@" : "";
  return proxy_.scheme + "://" + user + proxy_.host + ":" + std::to_string(proxy_.port);
}

// ---- SOCKS5 ----

void Socks5TunnelDialer::handshake(TcpSocket& socket, const std::string& host, int port) const {
  SocketReader reader(socket);
  const bool withPassword = proxy_.username && !proxy_.username->empty();
  // Method 0 (no authentication) is always offered, and method 2 (username/password) only when a
  // username is set. With both, the greeting is 05 02 00 02.
  const std::string methods = withPassword ? std::string("\x00\x02", 2) : std::string("\x00", 1);
  socket.writeAll(std::string("\x05", 1) + static_cast<char>(methods.size()) + methods);

  std::string choice = reader.read(2);
  // The proxy must pick a method that was offered; without a username, a reply choosing 02 is
  // rejected.
  if (choice[0] != '\x05' || methods.find(choice[1]) == std::string::npos) {
    throw core::ConnectionError(
        std::string("SOCKS5 proxy accepted none of the offered authentication methods ") +
        (withPassword ? "[0, 2]" : "[0]"));
  }
  if (choice[1] == '\x02') {
    const std::string& user = *proxy_.username;
    // A missing password is sent as an empty one. The subnegotiation is version 1, then the
    // length-prefixed user, then the length-prefixed password; only the status byte of the reply
    // is checked.
    const std::string password = proxy_.password.value_or("");
    if (user.size() > 255 || password.size() > 255)
      throw std::invalid_argument("SOCKS5 username and password must each be at most 255 bytes");
    socket.writeAll(std::string("\x01", 1) + static_cast<char>(user.size()) + user +
                    static_cast<char>(password.size()) + password);
    std::string status = reader.read(2);
    if (status[1] != '\x00') throw core::ConnectionError("SOCKS5 proxy rejected the username/password");
  }

  // The destination always goes as address type 3 (a name) for the proxy to resolve; an IP literal
  // is sent as text.
  const std::string name = idnaEncoded(host);
  if (name.size() > 255) throw std::invalid_argument("SOCKS5 destination hostname is too long");
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(name.size());
  request += name;
  // The port in network byte order: 443 becomes 0x01 0xBB.
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  socket.writeAll(request);

  std::string reply = reader.read(4);
  // The reply head is version, reply code, reserved byte and address type; any non-zero code fails
  // and its number is named.
  const int replyCode = static_cast<unsigned char>(reply[1]);
  if (reply[0] != '\x05' || replyCode != 0) {
    throw core::ConnectionError("SOCKS5 CONNECT to " + hostPort(host, port) + " failed with reply code " +
                                std::to_string(replyCode));
  }
  // The bound address length depends on the type: 4 for IPv4, 16 for IPv6, or the length byte for
  // a name.
  size_t addressLength = 0;
  switch (static_cast<unsigned char>(reply[3])) {
    case 0x01:
      addressLength = 4;
      break;
    case 0x04:
      addressLength = 16;
      break;
    case 0x03:
      addressLength = static_cast<unsigned char>(reader.read(1)[0]);
      break;
    default:
      throw core::ConnectionError("SOCKS5 proxy returned unknown address type " +
                                  std::to_string(static_cast<unsigned char>(reply[3])));
  }
  // Reading the address and the 2 port bytes leaves the socket at the first tunnelled byte; for an
  // IPv4 reply that is 6 more bytes.
  reader.read(addressLength + 2);  // bound address and port, not needed
}

// ---- HTTP CONNECT ----

HTTPConnectTunnelDialer::HTTPConnectTunnelDialer(ProxyEndpoint proxy) : ProxyTunnelDialer(std::move(proxy)) {
  // Through an HTTP proxy, "bore" counts as a fallback type for isFallbackType.
  fallbackTunnelTypes_.insert("bore");
}

void HTTPConnectTunnelDialer::checkDestination(const std::string& host) const {
  // Rejects an empty host and any host with a control character, space or DEL, which could split
  // the CONNECT line or add headers.
  if (host.empty() ||
      std::any_of(host.begin(), host.end(), [](unsigned char c) { return c < 0x21 || c == 0x7F; }))
    throw std::invalid_argument("Invalid destination host for an HTTP proxy");
}

void HTTPConnectTunnelDialer::handshake(TcpSocket& socket, const std::string& host, int port) const {
  checkDestination(host);
  // A host containing ':' is taken as an IPv6 literal and bracketed: "::1" with port 443 gives
  // "[::1]:443". The same authority goes in both the request line and the Host header.
  const std::string authority =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy_.username && !proxy_.username->empty()) {
    // Basic credentials are base64 of "user:password", with a missing password sent as empty.
    request += "Proxy-Authorization: Basic " + base64(*proxy_.username + ":" + proxy_.password.value_or("")) +
               "\r\n";
  }
  request += "\r\n";
  // A host or credentials outside Latin-1 throws std::invalid_argument before anything is sent.
  socket.writeAll(toLatin1(request));

  SocketReader reader(socket);
  std::string head = reader.readHTTPHead();
  // Only the text before the first CRLF, the status line, is examined.
  std::string statusLine = fromLatin1(std::string_view(head).substr(0, head.find("\r\n")));
  std::vector<std::string> parts;
  size_t at = 0;
  // Splits the status line into at most three fields on spaces and tabs, and the third keeps the
  // rest of the line. "HTTP/1.1 200 Connection established" gives "HTTP/1.1", "200" and
  // "Connection established". Only exactly "200" is accepted, so any other 2xx is refused.
  while (parts.size() < 3) {
    at = statusLine.find_first_not_of(" \t", at);
    if (at == std::string::npos) break;
    size_t end = parts.size() == 2 ? std::string::npos : statusLine.find_first_of(" \t", at);
    parts.push_back(statusLine.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  if (parts.size() < 2 || parts[1] != "200")
    throw core::ConnectionError("HTTP proxy refused CONNECT " + authority + ": " + statusLine);
}

// ---- choosing a dialer ----

std::shared_ptr<TunnelDialer> dialerForProxy(const std::optional<util::ProxyConfig>& proxy) {
  if (!proxy) {
    // With no proxy configured, the SOCKS5 environment variable is used when it is valid, and
    // otherwise connections are direct.
    if (auto fromEnv = socks5DialerFromEnv()) return fromEnv;
    return std::make_shared<DirectTunnelDialer>();
  }
  const std::string protocol = core::asciiLower(proxy->protocol);
  if (protocol == "https") {
    throw std::invalid_argument("Tunnel connections cannot use an HTTPS (TLS-to-proxy) proxy (" +
                                proxy->host + ":" + std::to_string(proxy->port) +
                                "); use an http:// or socks5:// proxy instead.");
  }
  const std::string type = core::asciiLower(proxy->type);
  ProxyEndpoint endpoint{protocol.empty() ? type : protocol, proxy->host, proxy->port, proxy->username,
                         proxy->password};
  if (type == "socks5") return std::make_shared<Socks5TunnelDialer>(std::move(endpoint));
  if (type == "http") return std::make_shared<HTTPConnectTunnelDialer>(std::move(endpoint));
  throw std::invalid_argument("Tunnel connections cannot use a proxy of type '" + proxy->type + "'");
}

std::shared_ptr<TunnelDialer> socks5DialerFromEnv() {
  const std::string value = core::trimmed(core::getEnv(SOCKS5_ENV_VAR, ""));
  if (value.empty()) return nullptr;
  // Splits the value on its last colon, so "[::1]:1080" gives host "::1" and port "1080".
  const size_t colon = value.rfind(':');
  const std::string port = colon == std::string::npos ? "" : value.substr(colon + 1);
  std::string host = colon == std::string::npos ? "" : value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Five digits at most are checked before std::stoi runs, so it cannot overflow. "proxy:99999"
  // and a value with no colon are both rejected, and connections then go direct.
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535 || host.empty()) {
    log().warning("Ignoring invalid {} value: {}", SOCKS5_ENV_VAR, value);
    return nullptr;
  }
  // No credentials are set; the scheme is shown as "socks5h".
  return std::make_shared<Socks5TunnelDialer>(ProxyEndpoint{"socks5h", host, std::stoi(port), {}, {}});
}

bool proxyBypassed(const std::string& rawHost) {
  std::optional<std::string> list = core::getEnv("no_proxy");
  // The uppercase variable is read only when the lowercase one is unset or empty.
  if (!list || list->empty()) list = core::getEnv("NO_PROXY");
  if (!list || list->empty()) return false;
  // Normalises the host: trimmed, lowercased, brackets removed and trailing dots dropped, so
  // "Example.COM." becomes "example.com".
  std::string host = core::asciiLower(core::trimmed(rawHost));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;

  size_t start = 0;
  // Walks the comma-separated entries. Setting start past the end stops the loop after the last
  // entry, and empty entries are skipped further down.
  while (start <= list->size()) {
    size_t end = list->find(',', start);
    std::string entry = core::asciiLower(core::trimmed(
        std::string_view(*list).substr(start, end == std::string::npos ? std::string::npos : end - start)));
    start = end == std::string::npos ? list->size() + 1 : end + 1;
    if (entry == "*") return true;
    // Brackets are removed from an entry, along with any port after them. An entry with exactly
    // one colon loses its port, while a bare IPv6 address, which has several colons, is kept as it
    // is.
    if (!entry.empty() && entry.front() == '[') {  // "[v6]" or "[v6]:port"
      size_t close = entry.find(']');
      entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // "name:port"
      entry = entry.substr(0, entry.find(':'));
    }
    // "*.example.com", ".example.com" and "example.com" all reduce to "example.com". That matches
    // the host itself and its subdomains by whole labels: "api.example.com" matches, but
    // "otherexample.com" does not.
    if (entry.starts_with("*.")) entry = entry.substr(2);
    while (!entry.empty() && entry.front() == '.') entry = entry.substr(1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

void openStreamOver(EventLoop& loop, TcpSocket socket, std::shared_ptr<TunnelSSLContext::Context> context,
                    const std::string& serverName, std::chrono::milliseconds timeout, StreamCallback done) {
  // Error messages name the server rather than host:port, because the connection was dialled
  // elsewhere. The timer covers only the handshake.
  auto opening = std::make_shared<TLSOpening>(loop, std::move(context), serverName, std::move(done));
  auto shared = std::make_shared<TcpSocket>(std::move(socket));
  asio::post(loop, [opening, shared, serverName, timeout] {
    opening->armTimer(timeout);
    opening->adopt(std::move(*shared), serverName);
  });
}

}  // namespace ovd::tunnel
