/*
 * Reads the recipient's private key and answers a share's key challenges with it. Each challenge
 * is decrypted with the key, and a plaintext is returned only when it is a key challenge bound to
 * the link being opened.
 */
#include "download/recipient_proof.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "console/i18n.h"
#include "crypto/crypto_interface.h"
#include "crypto/signing.h"
#include "download/downloader.h"
#include "share/key_challenge.h"

namespace ovd::download {

std::string readRecipientPrivateKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed without end-of-file, so this throws.
  if (!in && !in.eof())
    throw DownloadError(fmt::format(fmt::runtime(console::_("Cannot read the private key file: {}")), path));
  return pem;
}

std::optional<std::string> proveRecipientKey(const std::string& privateKeyPem,
                                             const core::Array& encryptedChallenges,
                                             const std::string& shareLink) {
  std::string linkDigest;
  try {
    linkDigest = share::shareLinkDigest(shareLink);
  } catch (const std::invalid_argument&) {
    // No link to bind to: no challenge can be answered.
  }
  crypto::CryptoInterface crypto;
  bool boundElsewhere = false;
  // Every challenge is tried before refusing. With one bound to another port followed by one bound
  // to this link, the second is still answered; the refusal only comes when none matched.
  for (const auto& c : encryptedChallenges) {
    if (!c.isString()) continue;
    std::string plaintext;
    try {
      plaintext = crypto->decryptRSAOAEP(privateKeyPem, crypto::base64Decode(c.asString()));
    } catch (const std::exception&) {
      continue;  // encrypted for another recipient's key, or not a ciphertext
    }
    if (share::isKeyChallengeFor(plaintext, linkDigest)) return crypto::base64Encode(plaintext);
    boundElsewhere = true;
  }
  if (boundElsewhere)
    throw DownloadError(
        console::_("The share's key challenge is bound to another link; refusing to prove the key."));
  return std::nullopt;
}

}  // namespace ovd::download
