// What the user asked to download: the `download` command's options as a
// record (see util/record.h). The command line builds it once; the download
// command and the collection follower read only this record.
#pragma once

#include <optional>
#include <string>

#include "download/downloader.h"
#include "util/record.h"

namespace ovd::download {

struct DownloadRequest {
  std::string url;                      // the link, fragment included
  std::optional<std::string> output;    // a file or folder; absent: the current folder
  bool resume = false;                  // continue a partial download
  bool follow = false;                  // keep following a collection
  bool toStdout = false;                // field "stdout": write the content to standard output
  std::optional<std::string> authUser;  // HTTP basic authentication
  std::optional<std::string> authPassword;
  std::optional<std::string> recipientAuth;  // the verification mode the share asks for
  std::optional<std::string> pickupCode;
  std::optional<std::string> recipientPrivateKey;  // path of the recipient's private key
  std::optional<std::string> encryptionKey;        // base64 content key of an encrypted upload
                                                   // (no option: the link's fragment or a prompt)

  static const util::FieldTable<DownloadRequest>& recordFields();

  // The receiver credentials of this request.
  DownloadAuth credentials() const;
};

}  // namespace ovd::download
