// Recipient verification on the share server: the view that mounts POST
// /auth and POST /email/request and guards the content routes, and the
// controller that makes its decisions over one share session (pickup code,
// key proof, e-mailed one-time code, the download-session cookie).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/value.h"
#include "server/views.h"
#include "util/http_session.h"

namespace ovd::server {

// What a recipient presents: the verification request headers.
struct RecipientCredentials {
  std::optional<std::string> pickupCode;    // X-OVD-Pickup
  std::optional<std::string> proof;         // X-OVD-Proof
  std::optional<std::string> emailOTP;      // X-OVD-EmailOTP
  std::optional<std::string> emailAddress;  // X-OVD-EmailAddress
  std::optional<std::string> emailLink;     // X-OVD-EmailLink
  std::optional<std::string> cookie;        // the ovd_dlk value of the Cookie header

  // From request headers; the cookie is parsed from "Cookie" (pairs split by ";").
  static RecipientCredentials fromHeaders(const util::HTTPHeaders& headers);
};

// Decisions of recipient verification for one share session: the download
// session exchange (POST /auth) and the guard of the content routes.
class RecipientAuthController : public BaseController {
 public:
  // Checks a one-time code with the outside service: (verify URL, address,
  // code, link) -> valid. Default: POST to the service with a 10 s limit.
  using OTPVerifier = std::function<bool(const std::string&, const std::string&, const std::string&,
                                         const std::string&)>;
  // Asks the outside service to mail a code: (request URL, address, link,
  // language) -> the answer to relay. Default: POST with a 10 s limit; an
  // unreachable service gives 502 "Failed to reach OTP service".
  using OTPRequester = std::function<HTTPResult(const std::string&, const std::string&, const std::string&,
                                                const std::string&)>;
  explicit RecipientAuthController(std::shared_ptr<share::ServerSession> session, OTPVerifier verifier = nullptr,
                                   OTPRequester requester = nullptr);

  // POST /auth with the body's optional "verify" ("code" or "proof").
  HTTPResult exchange(const std::optional<std::string>& verify, const RecipientCredentials& credentials);
  // POST /email/request with the body's "email", "link" and "language":
  // 400 outside e-mail mode, 403 for an address not allowed, else the
  // service's answer.
  HTTPResult requestEmailCode(const core::Value& body);
  // The guard of content routes: absent to pass, else the answer to send.
  std::optional<HTTPResult> guard(const RecipientCredentials& credentials);
  // Fresh key challenges, one per listed public key, bound to the share's
  // link and remembered by the verification, as base64 ciphertexts: the
  // "encryptedChallenges" of /checksum and the page's "pubkeyChallenges".
  // Empty when no key proof is asked or before the session knows its link.
  core::Array issueKeyChallenges() const;
  // pickupRequired, pubkeyRequired, pubkeyChallenges (freshly issued),
  // emailRequired, recipientEmails.
  core::Object getTemplateContext() const override;

 private:
  bool verifyEmail(const RecipientCredentials& credentials);
  HTTPResult createDownloadSession(const RecipientCredentials& credentials);
  OTPVerifier verifier_;
  OTPRequester requester_;
};

// Mounts the verification routes and guards the routes that reveal content
// or keys; the page gets the controller's template keys. Lives as long as
// the handler's `host`; asks the controller afresh for each request.
class RecipientAuthView : public BaseView {
 public:
  using BaseView::BaseView;
  // Routes that reveal content or keys; each asks the same guard.
  static constexpr const char* GUARDED[] = {"/download", "/offer", "/p2p/offer", "/p2p/answer", "/e2ee/init",
                                            "/e2ee/tags"};

  void mount(http::PathResolverMixin& routes) override;
  // HEAD passes (headers reveal no content); a GUARDED path gets the guard.
  std::optional<HTTPResult> checkAccess(const std::string& path, const http::QueryParams& args) override;
  core::Object contributeTemplateContext(const http::QueryParams& args) override;

 private:
  RecipientCredentials credentials() const;
};

}  // namespace ovd::server
