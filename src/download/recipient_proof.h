// The recipient's answer to a share's key challenges (the X-OVD-Proof header
// of a download). Only a challenge bound to the link being opened is
// answered (share/key_challenge.h), so a share can never collect from us a
// proof that opens another share listing the same public key.
#pragma once

#include <optional>
#include <string>

#include "core/value.h"

namespace ovd::download {

// The PEM text of the recipient's private key file; throws DownloadError when
// the file cannot be read.
std::string readRecipientPrivateKey(const std::string& path);

// The proof for the share at `shareLink` (the link as the recipient opens
// it): the base64 plaintext of the first of `encryptedChallenges` (base64
// RSA-OAEP ciphertexts) that `privateKeyPem` decrypts and that is bound to
// that link. Absent when the key decrypts none of them: the share did not
// list this key and refuses the download on its own. Throws DownloadError
// with a translated message when the key decrypts challenges but none is
// bound to `shareLink`. Plaintexts are never logged.
std::optional<std::string> proveRecipientKey(const std::string& privateKeyPem,
                                             const core::Array& encryptedChallenges,
                                             const std::string& shareLink);

}  // namespace ovd::download
