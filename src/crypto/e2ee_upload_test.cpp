/*
 * Checks the upload side of end-to-end encryption against an independent Python implementation and
 * against hand-built inputs. The round trips run both ways. Chunks sealed by UploadStreamEncryptor
 * and the zlib-compressed base64 JSON blob from encodeEmbeddedE2EEData are opened and verified by
 * a Python script. A page written by Python is read back with parseEmbeddedE2EEData, turned into
 * an E2EEContext by buildUploadContext and decrypted by HTTPStreamDecryptor from several offsets.
 * The other tests pin the error texts of buildUploadContext, the page forms accepted or refused,
 * the rules for resealing chunks and restoring tags, and the exact key warning lines.
 */
#include "crypto/e2ee_upload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sstream>

#include "crypto/digest.h"
#include "crypto/python_vectors.h"
#include "crypto/signing.h"

namespace ovd::crypto::e2ee {
namespace {

// Turns hex pairs back into bytes so Python's hex output can be read; a trailing odd digit is
// ignored, and a non-hex pair makes std::stoi throw, which fails the test.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using ovd::crypto::testing::pythonOutput;

// Compresses into a buffer of compressBound size, the worst case, then shrinks it to the length
// compress2 writes back into size; used to build zlib payloads the parser must accept or refuse.
std::string zlibOf(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

// Wraps a value the way a share page embeds it: a double-quoted assignment inside a script tag.
std::string page(const std::string& value) {
  return "<script>const EMBEDDED_E2EE_DATA = \"" + value + "\";</script>";
}

// A name with non-ASCII bytes, so the AAD and the commitment are checked on more than plain ASCII;
// the second test builds the same name in Python from code points and expects it back byte for
// byte.
const std::string NAME = "r\xc3\xa9sum\xc3\xa9.txt";

// Python's commitment of the same key: HKDF-SHA-256 and HMAC-SHA-256 with the protocol's labels.
const char* PY_COMMITMENT =
    "def commitment(k, C, size, name):\n"
    "    hk = HKDF(algorithm=hashes.SHA256(), length=32, salt=b\"ovd-e2ee-v2\", "
    "info=b\"ovd-key-commitmnt\").derive(k)\n"
    "    return hmac.new(hk, b\"AES-256-GCM-CHUNK\" + struct.pack(\">Qq\", C, size) + name, "
    "hashlib.sha256).digest()\n";
// Imports shared by both scripts. pythonOutput wraps each script in single quotes for the shell,
// so no script may contain one; the second script writes \x27 instead.
const char* PY_IMPORTS =
    "import sys, os, struct, hashlib, hmac, base64, zlib, json\n"
    "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
    "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
    "from cryptography.hazmat.primitives import hashes\n";

// Forty bytes in chunks of 16 end with a short chunk. The Python side rebuilds each nonce as the
// first 8 bytes of the nonce base plus the chunk index as a big-endian 32-bit value. It rebuilds
// each AAD as the name, the file size as a big-endian signed 64-bit value and that index.
TEST(E2EEUpload, ChunksDecryptWithPythonAndTheEmbeddedBlobDecodesThere) {
  UploadKeys keys = E2EEUploadHelper::generateKeys();
  ASSERT_EQ(keys.contentKey.size(), 32u);
  ASSERT_EQ(keys.nonceBase.size(), 12u);
  std::string plain;
  // Values from 128 up wrap when cast to char, so the plaintext is arbitrary bytes rather than
  // text.
  for (int i = 0; i < 40; ++i) plain.push_back(static_cast<char>(i * 7));
  UploadStreamEncryptor enc(keys.contentKey, keys.nonceBase, NAME, 40, 16);
  std::string cipher, tagList;
  for (uint64_t n = 1; n <= 3; ++n) {  // 16 + 16 + 8 bytes
    // substr clamps at the end of the string, so the third call gets only the last 8 bytes; the
    // index passed is 0-based.
    std::string piece = enc.encryptChunk(std::string_view(plain).substr((n - 1) * 16, 16), n - 1);
    EXPECT_EQ(piece.size(), std::min<size_t>(16, 40 - (n - 1) * 16));
    cipher += piece;
    // getTagForChunk takes the 1-based chunk number while the record holds the 0-based chunkIndex;
    // the tags travel to Python as comma-joined hex words.
    auto record = enc.getTagForChunk(n);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->get("chunkIndex").asInt(), static_cast<int64_t>(n - 1));
    tagList += (n > 1 ? "," : "") + toHex(base64Decode(record->get("tag").asString()));
  }
  // Numbers 0 and 4 lie outside the three sealed chunks, so neither gives a record.
  EXPECT_FALSE(enc.getTagForChunk(4));
  EXPECT_FALSE(enc.getTagForChunk(0));
  // Python compares the decoded manifest with a dict of exactly these three keys, so the encoder
  // must add no fields to it.
  std::string blob =
      encodeEmbeddedE2EEData(core::Object{{"fileName", NAME}, {"fileSize", 40}, {"chunkSize", 16}},
                             enc.tags(), keys.nonceBase, base64Decode(enc.buildCommitment()));

  // Arguments go as hex or base64 words because pythonOutput passes them unquoted. The script
  // prints four space-separated fields: the decrypted plaintext, its own commitment, SHA-256 of
  // the key, and whether the decoded blob matches, with tags compared in index order.
  std::string out = pythonOutput(
      std::string(PY_IMPORTS) + PY_COMMITMENT +
          "k, nb, name, ct = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
          "tags = [bytes.fromhex(t) for t in sys.argv[5].split(\",\")]\n"
          "size, C = 40, 16\n"
          "plain = b\"\".join(AESGCM(k).decrypt(nb[:8] + struct.pack(\">I\", i), ct[i * C:(i + 1) * C] + t,\n"
          "                                     name + struct.pack(\">qI\", size, i)) for i, t in "
          "enumerate(tags))\n"
          "c = commitment(k, C, size, name)\n"
          "d = json.loads(zlib.decompress(base64.b64decode(sys.argv[6])).decode())\n"
          "ok = (d[\"manifest\"] == {\"fileName\": name.decode(), \"fileSize\": size, \"chunkSize\": C}\n"
          "      and base64.b64decode(d[\"nonceBase\"]) == nb and base64.b64decode(d[\"commitment\"]) == c\n"
          "      and [(r[\"chunkIndex\"], base64.b64decode(r[\"tag\"])) for r in d[\"tags\"]] == "
          "list(enumerate(tags)))\n"
          "print(plain.hex(), c.hex(), hashlib.sha256(k).hexdigest(), ok)\n",
      {toHex(keys.contentKey), toHex(keys.nonceBase), toHex(NAME), toHex(cipher), tagList, blob});
  std::istringstream in(out);
  std::string pyPlain, pyCommitment, pySha, ok;
  in >> pyPlain >> pyCommitment >> pySha >> ok;
  // A failed decryption raises in Python, so nothing is printed; the whole output is then shown
  // here.
  EXPECT_EQ(pyPlain, toHex(plain)) << out;
  EXPECT_EQ(pyCommitment, toHex(base64Decode(enc.buildCommitment())));
  // getKeyCommitment must equal the hex SHA-256 of the raw content key, which is the value Python
  // prints.
  EXPECT_EQ(pySha, E2EEUploadHelper::getKeyCommitment(keys.contentKey));
  EXPECT_EQ(ok, "True");
  EXPECT_EQ(base64Decode(enc.getContentKeyBase64()), keys.contentKey);
  EXPECT_EQ(base64Decode(enc.getNonceBaseBase64()), keys.nonceBase);
}

// Python seals 50 random bytes in chunks of 16, giving chunks of 16, 16, 16 and 2 bytes, and
// writes the page itself. The page lists the tags in reverse order and adds a manifest version
// field. It uses single quotes after a tab and mentions the name once in a test before the
// assignment. So the parser must skip that first mention, and the decryptor must not rely on tag
// order.
TEST(E2EEUpload, PythonMadePageBuildsTheContextAndDecryptsFromAnyOffset) {
  std::string out = pythonOutput(
      std::string(PY_IMPORTS) + PY_COMMITMENT +
      "k, nb, name, C = os.urandom(32), os.urandom(12), \"r\\u00e9sum\\u00e9.txt\".encode(), 16\n"
      "plain = os.urandom(50)\n"
      "ct, tags = b\"\", []\n"
      "for i in range(0, len(plain), C):\n"
      "    n = i // C\n"
      "    s = AESGCM(k).encrypt(nb[:8] + struct.pack(\">I\", n), plain[i:i + C], name + "
      "struct.pack(\">qI\", 50, n))\n"
      "    ct += s[:-16]; tags.append({\"chunkIndex\": n, \"tag\": base64.b64encode(s[-16:]).decode()})\n"
      "data = {\"manifest\": {\"fileName\": name.decode(), \"fileSize\": 50, \"chunkSize\": C, \"version\": "
      "2},\n"
      "        \"tags\": tags[::-1], \"nonceBase\": base64.b64encode(nb).decode(),\n"
      "        \"commitment\": base64.b64encode(commitment(k, C, 50, name)).decode()}\n"
      "blob = base64.b64encode(zlib.compress(json.dumps(data, ensure_ascii=False).encode())).decode()\n"
      "html = \"<html><script>\\nif (window.EMBEDDED_E2EE_DATA) {}\\nwindow.EMBEDDED_E2EE_DATA =\\t\\x27\" + "
      "blob + \"\\x27;\\n</script>\"\n"
      "print(html.encode().hex(), base64.b64encode(k).decode(), ct.hex(), plain.hex())\n");
  // The html comes as hex so its spaces and newlines do not split the whitespace-separated fields.
  std::istringstream in(out);
  std::string html, key, cipher, plain;
  in >> html >> key >> cipher >> plain;
  html = fromHex(html), cipher = fromHex(cipher), plain = fromHex(plain);
  ASSERT_EQ(plain.size(), 50u) << out;

  auto data = parseEmbeddedE2EEData(html);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->tags.size(), 4u);
  // A 32-byte key is 44 base64 characters ending in one '=', so find always succeeds here;
  // buildUploadContext must accept both alphabets, with or without padding.
  std::string urlSafeKey = key;  // the form a link fragment may carry
  for (char& c : urlSafeKey) c = c == '+' ? '-' : c == '/' ? '_' : c;
  urlSafeKey.erase(urlSafeKey.find('='));
  for (const std::string& userKey : {key, urlSafeKey}) {
    E2EEContext context = buildUploadContext(*data, userKey, "http://127.0.0.1:9/abc");
    EXPECT_EQ(context.fileName, NAME);
    EXPECT_EQ(context.fileSize, 50);
    EXPECT_EQ(context.chunkSize, 16u);
    EXPECT_EQ(context.baseURL, "http://127.0.0.1:9/abc");
    // For offsets 0, 20 and 48 the ciphertext given starts at the chunk holding the offset, that
    // is at 0, 16 and 48. The decryptor must therefore drop the first 4 plaintext bytes itself for
    // offset 20, and offset 48 lands in the 2-byte last chunk.
    for (uint64_t resume : {0u, 20u, 48u}) {
      HTTPStreamDecryptor decryptor(context, resume, embeddedTagFetcher(data->tags));
      std::string got;
      std::string_view rest = std::string_view(cipher).substr(resume - resume % 16);
      // Feeding 7 bytes at a time splits chunks across calls; flush returns what was held back at
      // the end.
      for (size_t i = 0; i < rest.size(); i += 7) got += decryptor.processChunk(rest.substr(i, 7));
      got += decryptor.flush();
      EXPECT_EQ(got, plain.substr(resume)) << resume;
    }
  }
  // The fetcher serves exactly [start, start + count), in index order.
  core::Array served = embeddedTagFetcher(data->tags)(1, 2);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].asObject().get("chunkIndex").asInt(), 1);
  EXPECT_EQ(served[1].asObject().get("chunkIndex").asInt(), 2);
  // Index 4 is past the last of the four chunks, so even the largest count returns nothing.
  EXPECT_TRUE(embeddedTagFetcher(data->tags)(4, UINT64_MAX).empty());
}

// Returns the CryptoError message from buildUploadContext, or an empty string when it succeeds;
// any other exception escapes and fails the test.
std::string errorOf(const EmbeddedE2EEData& data, const std::string& key) {
  try {
    buildUploadContext(data, key, "");
  } catch (const CryptoError& e) {
    return e.what();
  }
  return "";
}

TEST(E2EEUpload, ContextFailuresNameWhatIsWrong) {
  // good is a complete record whose commitment matches this key, chunk size, size and name; each
  // case below breaks one thing in it.
  const std::string key(32, '\x11'), nonceBase(12, '\x22');
  EmbeddedE2EEData good;
  good.manifest = core::Object{{"fileName", "a.bin"}, {"fileSize", 100}, {"chunkSize", 64}};
  good.nonceBase = nonceBase;
  good.commitment = keyCommitment(key, 64, 100, "a.bin");
  ASSERT_EQ(errorOf(good, base64Encode(key)), "");

  // Copies good and applies one change, so each case differs from a working record in a single
  // field.
  auto without = [&](auto change) {
    EmbeddedE2EEData d = good;
    change(d);
    return d;
  };
  struct Case {
    EmbeddedE2EEData data;
    std::string key;
    std::string error;
  } cases[] = {
      {good, "", "contentKey is required for upload mode"},
      {without([](auto& d) { d.nonceBase.reset(); }), base64Encode(key),
       "E2EE embedded data missing nonceBase for upload mode"},
      {without([](auto& d) { d.manifest.erase("fileName"); }), base64Encode(key),
       "E2EE manifest missing fileName (required for AAD verification)"},
      {without([](auto& d) { d.commitment.reset(); }), base64Encode(key),
       "E2EE embedded data missing commitment - cannot verify encryption key"},
      {good, base64Encode(std::string(32, '\x12')),
       "Encryption key verification failed - incorrect key provided"},
      {good, "not a key!", "Encryption key verification failed - incorrect key provided"},
      // The commitment binds the chunk size the page announces.
      {without([](auto& d) { d.manifest.set("chunkSize", 32); }), base64Encode(key),
       "Encryption key verification failed - incorrect key provided"},
      {without([&](auto& d) { d.nonceBase = nonceBase.substr(0, 8); }), base64Encode(key),
       "E2EE nonce base must be 12 bytes"},
  };
  // An undecodable key, a different key and a commitment made for another chunk size all give the
  // same verification message, so the message does not say which part failed.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.data, c.key), c.error) << c.error;

  // A manifest without a size verifies against -1.
  EmbeddedE2EEData unknown = without([&](auto& d) {
    // The commitment is rebuilt with UNKNOWN_FILE_SIZE, since the size goes into the HMAC and the
    // context then reports that value as its fileSize.
    d.manifest.erase("fileSize");
    d.commitment = keyCommitment(key, 64, UNKNOWN_FILE_SIZE, "a.bin");
  });
  EXPECT_EQ(buildUploadContext(unknown, base64Encode(key), "").fileSize, UNKNOWN_FILE_SIZE);
}

// Four spellings are accepted: double quotes in a script tag, single quotes with no spaces, a
// newline and tabs around '=', and a comparison with '==' ahead of the real assignment, which the
// parser passes over.
TEST(E2EEUpload, PageDataIsFoundInEitherQuotingAndGarbageMeansNotEncrypted) {
  const std::string blob =
      encodeEmbeddedE2EEData(core::Object{{"fileName", "a.bin"}}, core::Array{}, "n", "c");
  for (const std::string& html :
       {page(blob), "EMBEDDED_E2EE_DATA='" + blob + "'", "x; EMBEDDED_E2EE_DATA\n=\t \"" + blob + "\"",
        "EMBEDDED_E2EE_DATA == 1; EMBEDDED_E2EE_DATA = \"" + blob + "\""}) {
    auto data = parseEmbeddedE2EEData(html);
    ASSERT_TRUE(data) << html;
    EXPECT_EQ(data->manifest.get("fileName").asString(), "a.bin");
    EXPECT_EQ(data->nonceBase, "n");
    EXPECT_EQ(data->commitment, "c");
  }
  // Decodable data with unusable fields is encrypted data that is incomplete.
  auto partial = parseEmbeddedE2EEData(
      page(base64Encode(zlibOf(R"({"manifest": 1, "tags": {}, "nonceBase": 5, "commitment": "%%%"})"))));
  // A blob that decodes to a JSON object yields data even when every field has the wrong type or
  // bad base64; those fields come back empty or unset, leaving buildUploadContext to report what
  // is missing.
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->manifest.empty() && partial->tags.empty() && !partial->nonceBase &&
              !partial->commitment);

  // A minimal good stream; the truncated and padded cases are built from it, so their refusal
  // comes only from the cut or the length.
  const std::string good = zlibOf(R"({"manifest": {}})");
  // The fileName alone is MAX_EMBEDDED_JSON_SIZE bytes, so the inflated JSON passes that bound
  // while its zlib form stays small.
  const std::string huge =
      "{\"manifest\": {\"fileName\": \"" + std::string(MAX_EMBEDDED_JSON_SIZE, 'a') + "\"}}";
  // Dropping the last 4 bytes of good removes zlib's Adler-32 trailer. The 100-bracket manifest is
  // refused although a wrong-typed manifest is tolerated above, so the nesting alone causes it.
  // L/4*3 zero bytes encode to at most L base64 characters, and good's bytes push the text past L.
  const std::string cases[] = {
      "",
      "<html>nothing here</html>",
      page(""),
      page("!!!!"),
      page(base64Encode("not zlib at all")),
      page(base64Encode(zlibOf("not json"))),
      page(base64Encode(zlibOf("[1, 2]"))),
      page(base64Encode(zlibOf("{\"manifest\": {\"fileName\": \"\xff\"}}"))),  // not UTF-8
      page(base64Encode(good.substr(0, good.size() - 4))),                     // truncated stream
      "EMBEDDED_E2EE_DATA = \"" + base64Encode(good) + "'",                    // quotes do not match
      "EMBEDDED_E2EE_DATA == \"" + base64Encode(good) + "\"",
      "MY_EMBEDDED_E2EE_DATA = \"" + base64Encode(good) + "\"",
      page(base64Encode(zlibOf("{\"manifest\": " + std::string(100, '[') + std::string(100, ']') + "}"))),
      page(base64Encode(zlibOf(std::string(1000000, '[')))),
      page(base64Encode(zlibOf(huge))),  // inflates past the bound
      // Valid data, but its text is longer than the bound (bytes after the stream are ignored).
      page(base64Encode(good + std::string(MAX_EMBEDDED_TEXT_LENGTH / 4 * 3, '\0'))),
  };
  // Each case must give no data at all, so the page is treated as not encrypted; the case number
  // in the message locates a failure.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(parseEmbeddedE2EEData(cases[i])) << "case " << i;
}

// Chunks sealed out of order by explicit index come back from tags() sorted by chunkIndex.
TEST(E2EEUpload, ResealingAKnownChunkGivesTheSameCiphertextAndNoNewTag) {
  UploadKeys keys = E2EEUploadHelper::generateKeys();
  UploadStreamEncryptor enc(keys.contentKey, keys.nonceBase, "f", 40, 16);
  std::string a = enc.encryptChunk("aaaaaaaaaaaaaaaa", 2);
  std::string b = enc.encryptChunk("bbbbbbbbbbbbbbbb", 0);
  EXPECT_EQ(enc.chunkIndex(), 0u) << "explicit indexes leave the running index";
  // The nonce and AAD depend only on the index, so sealing the same bytes at index 2 reproduces a
  // exactly and adds no second tag.
  EXPECT_EQ(enc.encryptChunk("aaaaaaaaaaaaaaaa", 2), a);
  core::Array tags = enc.tags();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].asObject().get("chunkIndex").asInt(), 0);
  EXPECT_EQ(tags[1].asObject().get("chunkIndex").asInt(), 2);

  // After a restart: restored tags, the same chunk sealed again.
  UploadStreamEncryptor resumed(keys.contentKey, keys.nonceBase, "f", 40, 16);
  // setTags restores the records saved by tags(); the new encryptor then accepts the identical
  // chunk but refuses different content at a tagged index.
  resumed.setTags(tags);
  EXPECT_EQ(resumed.encryptChunk("aaaaaaaaaaaaaaaa", 2), a);
  EXPECT_EQ(resumed.tags(), tags);
  // Other content at a sealed index would reuse its nonce.
  EXPECT_THROW(resumed.encryptChunk("AAAAAAAAAAAAAAAA", 2), CryptoError);
  // The refused call leaves the restored tags untouched.
  EXPECT_EQ(resumed.tags(), tags);

  // The running index moves past a chunk tagged before.
  EXPECT_EQ(resumed.encryptChunk("bbbbbbbbbbbbbbbb"), b);
  // The running index began at 0, where b was already sealed, so the call above reproduced b. This
  // call seals at index 1, a new nonce, so the ciphertext differs, the index reaches 2 and a third
  // tag appears.
  EXPECT_NE(resumed.encryptChunk("bbbbbbbbbbbbbbbb"), b);
  EXPECT_EQ(resumed.chunkIndex(), 2u);
  EXPECT_EQ(resumed.tags().size(), 3u);

  // 17 bytes exceed the chunk size of 16, and an index above MAX_CHUNK_INDEX is refused.
  EXPECT_THROW(resumed.encryptChunk(std::string(17, 'x'), 1), CryptoError);
  EXPECT_THROW(resumed.encryptChunk("x", MAX_CHUNK_INDEX + 1), CryptoError);
  // A tag that is not 16 bytes and a negative chunkIndex are refused, and the failed setTags calls
  // keep the three existing tags.
  EXPECT_THROW(resumed.setTags({core::Object{{"chunkIndex", 1}, {"tag", "short"}}}), CryptoError);
  EXPECT_THROW(
      resumed.setTags({core::Object{{"chunkIndex", -1}, {"tag", base64Encode(std::string(16, 't'))}}}),
      CryptoError);
  EXPECT_EQ(resumed.tags().size(), 3u);
  // A 31-byte key and a chunk size above MAX_UPLOAD_CHUNK_SIZE are refused at construction.
  EXPECT_THROW(UploadStreamEncryptor(keys.contentKey.substr(1), keys.nonceBase, "f", 40, 16), CryptoError);
  EXPECT_THROW(UploadStreamEncryptor(keys.contentKey, keys.nonceBase, "f", 40, MAX_UPLOAD_CHUNK_SIZE + 1),
               CryptoError);
}

// The warning and the key line are pinned byte for byte between rules of 67 '=' characters, so any
// change to the text a user sees shows up here.
TEST(E2EEUpload, KeyMessagesAreTheUsersLines) {
  const std::string rule(67, '=');
  std::string shown =
      E2EEUploadHelper::formatKeyWarning() + "\n" + E2EEUploadHelper::formatEncryptionKey("S2V5") + "\n";
  EXPECT_EQ(shown, "\n" + rule + "\n\xE2\x9A\xA0\xEF\xB8\x8F  IMPORTANT: ENCRYPTION KEY\n" + rule +
                       "\nThis file has been encrypted. You MUST share the encryption key below\n"
                       "with recipients via a SECURE CHANNEL (not the same as the download link).\n\n"
                       "Without this key, the file CANNOT be decrypted.\n"
                       "Note: Appending #<key> to the URL works but is less secure and not recommended.\n" +
                       rule + "\nEncryption Key: S2V5\n" + rule + "\n\n");
}

}  // namespace
}  // namespace ovd::crypto::e2ee
