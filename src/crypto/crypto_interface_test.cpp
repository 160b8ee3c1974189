/*
 * Tests the OpenSSL backend against Python's cryptography package, used as an independent
 * implementation. Each test produces values in C++, gives them to a Python script through files,
 * and compares what the script prints. A failed or missing interpreter only shows up as empty or
 * mismatched output, because the helper ignores the exit status.
 */
#include "crypto/crypto_interface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "crypto/digest.h"
#include "crypto/signing.h"

namespace ovd::crypto {
namespace {

namespace fs = std::filesystem;

// Runs a Python script (with Debian's python3-cryptography) in a fresh folder
// holding `files`; returns what it printed.
std::string python(const std::string& script, const std::map<std::string, std::string>& files = {}) {
  // The random hex suffix gives each call its own folder, so concurrent tests do not overwrite
  // each other's files.
  fs::path dir = fs::temp_directory_path() / ("ovd-crypto-" + toHex(randomBytes(6)));
  fs::create_directories(dir);
  // Files are written in binary mode so DER, PEM and ciphertext bytes reach Python unchanged.
  for (const auto& [name, content] : files) std::ofstream(dir / name, std::ios::binary) << content;
  std::ofstream(dir / "script.py") << script;
  // The script runs from inside the folder, so it opens its input files by bare name.
  std::string command = "cd '" + dir.string() + "' && /usr/bin/python3 script.py";
  // If popen fails, `pipe` is null, the read loop never runs and the result is an empty string.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads in 4096-byte blocks until fread returns 0, which happens at end of output.
  for (size_t n; pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (pipe) ::pclose(pipe);
  // The folder is removed whatever the script did, after its output has been read in full.
  fs::remove_all(dir);
  return out;
}

TEST(CryptoInterface, AesGcmMatchesAnIndependentImplementationAndIsDeterministic) {
  CryptoInterface crypto;
  EXPECT_EQ(crypto.getBackendName(), "OpenSSL");
  // A fixed key and nonce make the output deterministic, so Python can reproduce it exactly.
  std::string key(32, '\x07'), nonce(12, '\x01'), aad = "chunk-3";
  std::string plaintext = "attack at dawn, twice";
  auto a = crypto->encryptAESGCM(key, plaintext, nonce, aad);
  auto b = crypto->encryptAESGCM(key, plaintext, nonce, aad);
  EXPECT_EQ(a.ciphertext, b.ciphertext);
  // The result is 21 plaintext bytes plus the 16-byte tag, 37 bytes in all.
  EXPECT_EQ(a.ciphertext.size(), plaintext.size() + 16);
  std::string reference = python(
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "print(AESGCM(b'\\x07' * 32).encrypt(b'\\x01' * 12, b'attack at dawn, twice', b'chunk-3').hex(), end='')\n");
  // Python's AESGCM.encrypt also appends the tag to the ciphertext, so the hex strings compare
  // directly.
  EXPECT_EQ(toHex(a.ciphertext), reference);
  EXPECT_EQ(crypto->decryptAESGCM(key, nonce, a.ciphertext, aad), plaintext);
  // Changing only the associated data must fail authentication, so a chunk's label is bound to its
  // ciphertext.
  EXPECT_THROW(crypto->decryptAESGCM(key, nonce, a.ciphertext, "chunk-4"), AuthenticationError);
  std::string tampered = a.ciphertext;
  tampered[0] ^= 1;
  EXPECT_THROW(crypto->decryptAESGCM(key, nonce, tampered, aad), AuthenticationError);
  auto cipher = crypto->createAESGCM(key);
  EXPECT_EQ(cipher->encrypt(nonce, plaintext, aad), a.ciphertext);
  // Without an explicit nonce, encryptAESGCM picks 12 random bytes.
  EXPECT_EQ(crypto->encryptAESGCM(key, "x").nonce.size(), 12u);

  // The in-place forms produce the same bytes as the allocating ones.
  std::string buffer = plaintext;
  char tag[16];
  // The same pointer is passed as `in` and `out`, which is the in-place case the header permits.
  cipher->encryptInto(nonce, buffer.data(), buffer.size(), buffer.data(), tag, aad);
  EXPECT_EQ(buffer + std::string(tag, 16), a.ciphertext);
  cipher->decryptInto(nonce, buffer.data(), buffer.size(), std::string_view(tag, 16), buffer.data(), aad);
  EXPECT_EQ(buffer, plaintext);
  std::string out(plaintext.size(), '\0');
  // Flipping one bit of the tag must make decryptInto throw.
  tag[15] ^= 1;
  EXPECT_THROW(cipher->decryptInto(nonce, a.ciphertext.data(), plaintext.size(), std::string_view(tag, 16),
                                   out.data(), aad),
               AuthenticationError);
  // A 5-byte tag is also reported as AuthenticationError rather than as some other error type.
  EXPECT_THROW(cipher->decryptInto(nonce, a.ciphertext.data(), plaintext.size(), "short", out.data(), aad),
               AuthenticationError);
}

TEST(CryptoInterface, HkdfMatchesAnIndependentImplementation) {
  CryptoInterface crypto;
  std::string reference = python(
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "a = HKDF(hashes.SHA256(), 32, None, b'ovd-info').derive(b'material')\n"
      "b = HKDF(hashes.SHA256(), 48, b'salt', b'').derive(b'material')\n"
      "print(a.hex(), b.hex(), end='')\n");
  // An absent salt here corresponds to Python's `None`. The two hex results are joined by a space
  // to match Python's print separator.
  EXPECT_EQ(toHex(crypto->deriveKey("material", 32, "ovd-info")) + " " +
                toHex(crypto->deriveKey("material", 48, "", std::string("salt"))),
            reference);
}

TEST(CryptoInterface, RsaOaepInteroperatesBothWays) {
  CryptoInterface crypto;
  // generateRSAKeyPair returns the private key first and the public key second.
  auto [priv, pub] = crypto->generateRSAKeyPair(2048);
  std::string pubPem = crypto->serializeRSAPublicKey(pub);
  std::string privPem = crypto->serializeRSAPrivateKeyPKCS8(priv);
  EXPECT_NE(privPem.find("BEGIN PRIVATE KEY"), std::string::npos);
  // The public key goes through PEM and back, so loadRSAPublicKeyFromPEM is exercised as well.
  std::string ours = crypto->encryptRSAOAEP(crypto->loadRSAPublicKeyFromPEM(pubPem), "content key");
  std::string out = python(
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import padding\n"
      "priv = serialization.load_pem_private_key(open('priv.pem','rb').read(), None)\n"
      "pad = padding.OAEP(padding.MGF1(hashes.SHA256()), hashes.SHA256(), None)\n"
      "print(priv.decrypt(open('ours.bin','rb').read(), pad).decode())\n"
      "print(priv.public_key().encrypt(b'from python', pad).hex(), end='')\n",
      {{"priv.pem", privPem}, {"ours.bin", ours}});
  // Python prints our decrypted plaintext, a newline, then the hex of its own ciphertext. The
  // output is split at the first newline.
  auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, newline), "content key");
  std::string theirs;
  std::string hex = out.substr(newline + 1);
  // Hex is decoded two digits at a time; a 2048-bit key gives 256 ciphertext bytes, or 512 hex
  // digits.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) theirs.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(crypto->decryptRSAOAEP(std::string_view(privPem), theirs), "from python");  // the key as PEM text
  EXPECT_EQ(crypto->decryptRSAOAEP(priv, theirs), "from python");
  EXPECT_THROW(crypto->loadRSAPublicKeyFromPEM("not a key"), InvalidKeyError);
}

TEST(CryptoInterface, DeviceKeysAndSignatures) {
  CryptoInterface crypto;
  auto [priv, pub] = crypto->generateKeyPair();
  // The derived public key must match the generated one byte for byte as base64 text.
  EXPECT_EQ(crypto->derivePublicKeyFromPrivate(priv), pub);
  std::string signature = crypto->signMessage("POST /api/x\n1\nabc", priv);
  std::string out = python(
      "import base64, hashlib\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "dev = serialization.load_der_public_key(base64.b64decode(open('pub.b64').read()))\n"
      "dev.verify(base64.b64decode(open('sig.b64').read()), b'POST /api/x\\n1\\nabc', ec.ECDSA(hashes.SHA256()))\n"
      "print('signature ok', dev.curve.name)\n",
      {{"pub.b64", pub}, {"sig.b64", signature}});
  // The curve name confirms P-384; Python's print adds the trailing newline.
  EXPECT_EQ(out, "signature ok secp384r1\n");
}

TEST(CryptoInterface, VouchersAndEciesAgainstPython) {
  CryptoInterface crypto;
  // Python makes a server key, a voucher and a recipient key; we verify and encrypt; Python decrypts.
  std::string made = python(
      "import base64, hashlib\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "server = ec.generate_private_key(ec.SECP384R1())\n"
      "spki = lambda k: base64.b64encode(k.public_key().public_bytes(serialization.Encoding.DER,\n"
      "    serialization.PublicFormat.SubjectPublicKeyInfo)).decode()\n"
      "digest = hashlib.sha256(b'token-1' + b'SERVERKEY').digest()\n"
      "recipient = ec.generate_private_key(ec.SECP384R1())\n"
      "pem = recipient.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,\n"
      "    serialization.NoEncryption())\n"
      "print(spki(server), base64.b64encode(server.sign(digest, ec.ECDSA(hashes.SHA256()))).decode(),\n"
      "      spki(recipient), base64.b64encode(pem).decode(), end='')\n");
  // Python prints four base64 fields separated by spaces. Base64 has no whitespace, so `>>` splits
  // them cleanly.
  std::istringstream fields(made);
  std::string endorsement, voucher, recipient, recipientPem;
  fields >> endorsement >> voucher >> recipient >> recipientPem;
  // An empty last field means the script failed, so the test stops here rather than verifying
  // garbage.
  ASSERT_FALSE(recipientPem.empty()) << made;
  // Python signs SHA-256 of the bytes `token-1` ‖ `SERVERKEY` with ECDSA-SHA-256, which is the
  // construction verifyVoucher checks.
  EXPECT_TRUE(crypto->verifyVoucher("token-1", "SERVERKEY", voucher, endorsement));
  // A different token changes the digest, and verifyVoucher throws CryptoError instead of
  // returning false.
  EXPECT_THROW(crypto->verifyVoucher("token-2", "SERVERKEY", voucher, endorsement), CryptoError);

  // Python splits the blob as follows: the first 120 bytes are the ephemeral P-384
  // SubjectPublicKeyInfo DER, bytes 120 to 132 are the nonce, and the rest is ciphertext plus tag.
  // The AES key is HKDF-SHA-256 with no salt and info `ecies-encryption`, taken over the ECDH
  // secret, and no associated data is used.
  std::string sealed = crypto->encryptWithPublicKey("device secret", recipient);
  std::string out = python(
      "import base64\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "priv = serialization.load_pem_private_key(base64.b64decode(open('r.b64').read()), None)\n"
      "blob = base64.b64decode(open('sealed.b64').read())\n"
      "eph = serialization.load_der_public_key(blob[:120])\n"
      "key = HKDF(hashes.SHA256(), 32, None, b'ecies-encryption').derive(priv.exchange(ec.ECDH(), eph))\n"
      "print(AESGCM(key).decrypt(blob[120:132], blob[132:], None).decode(), end='')\n",
      {{"r.b64", recipientPem}, {"sealed.b64", sealed}});
  EXPECT_EQ(out, "device secret");
}

TEST(CryptoInterface, SelfSignedCertificateIsValidForSlowClocks) {
  CryptoInterface crypto;
  auto [cert, key] = crypto->generateSelfSignedCertificate("ovd-peer");
  EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);
  // Checks that the certificate's own signature verifies and that issuer equals subject. It also
  // checks the curve and hash, that it was valid at least 4 minutes ago (inside the 5-minute
  // skew), and that 364 to 365 whole days remain.
  std::string out = python(
      "import datetime\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "c = x509.load_pem_x509_certificate(open('c.pem','rb').read())\n"
      "now = datetime.datetime.utcnow()\n"
      "cn = c.subject.get_attributes_for_oid(x509.NameOID.COMMON_NAME)[0].value\n"
      "c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(c.signature_hash_algorithm))\n"
      "print(cn, c.issuer == c.subject, c.public_key().curve.name, c.signature_hash_algorithm.name,\n"
      "      c.not_valid_before <= now - datetime.timedelta(minutes=4),\n"
      "      364 <= (c.not_valid_after - now).days <= 365, end='')\n",
      {{"c.pem", cert}});
  EXPECT_EQ(out, "ovd-peer True secp256r1 sha256 True True");
}

}  // namespace
}  // namespace ovd::crypto
