/*
 * Generates an RSA-2048 key pair, writes the private and public key files under absolute paths
 * built from the given base name, and reports both paths through the print callback.
 */
#include "cli/keygen.h"

#include <filesystem>

#include "console/i18n.h"
#include "crypto/rsa_keys.h"
#include "storage/atomic_file.h"

namespace ovd::cli {

KeygenResult keygen(const std::string& name, bool share, const std::function<void(const std::string&)>& print) {
  namespace fs = std::filesystem;
  KeygenResult result;
  auto keys = crypto::generateRSAKeyPair(2048);
  fs::path privatePath = fs::absolute(name + PUBKEY_PRIVATE_EXT);
  fs::path publicPath = fs::absolute(name + PUBKEY_PUBLIC_EXT);
  // The private key is written first and owner-only (0600); the public key is readable by all
  // (0644).
  storage::replaceFileAtomically(privatePath, keys.privateKeyPem, 0600);
  storage::replaceFileAtomically(publicPath, keys.publicKeyPem, 0644);
  result.privateKeyPath = privatePath.string();
  result.publicKeyPath = publicPath.string();

  print(console::_("Generated RSA-2048 keypair:"));
  print(console::_f("  Private key : {}", result.privateKeyPath));
  print(console::_f("  Public key  : {}  \u2190 share with sender", result.publicKeyPath));
  // Only the non-share path sets exitCode, to 0, after printing the sender's share command with
  // the public key path.
  if (!share) {
    print(console::_("Share the public key file with the sender who will use:"));
    print("  ovd share file.bin --recipient-auth pubkey --recipient-public-key " + result.publicKeyPath);
    result.exitCode = 0;
  }
  return result;
}

}  // namespace ovd::cli
