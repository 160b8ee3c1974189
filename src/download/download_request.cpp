/*
 * Lists the record keys of DownloadRequest, each bound to its member, and gathers the request's
 * credential options into a DownloadAuth.
 */
#include "download/download_request.h"

namespace ovd::download {

using util::field;

const util::FieldTable<DownloadRequest>& DownloadRequest::recordFields() {
  using R = DownloadRequest;
  // The table is a function-local static, built once on first use. The key "stdout" maps to
  // toStdout.
  static const util::FieldTable<DownloadRequest> table{
      field("url", &R::url),
      field("output", &R::output),
      field("resume", &R::resume),
      field("follow", &R::follow),
      field("stdout", &R::toStdout),
      field("authUser", &R::authUser),
      field("authPassword", &R::authPassword),
      field("recipientAuth", &R::recipientAuth),
      field("pickupCode", &R::pickupCode),
      field("recipientPrivateKey", &R::recipientPrivateKey),
      field("encryptionKey", &R::encryptionKey),
  };
  return table;
}

DownloadAuth DownloadRequest::credentials() const {
  DownloadAuth auth;
  // User and password are passed as they are, each possibly absent.
  auth.httpAuth = http::HTTPAuth{authUser, authPassword};
  auth.pickupCode = pickupCode;
  auth.recipientPrivateKey = recipientPrivateKey;
  auth.encryptionKey = encryptionKey;
  return auth;
}

}  // namespace ovd::download
