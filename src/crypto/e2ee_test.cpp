/*
 * Tests for the end-to-end encryption helpers: chunk-aligned byte ranges, chunk nonces and binary
 * associated data, file size resolution, and per-stream tag storage in E2EEManager. The HTTP
 * decryptor and the WebRTC framing are checked byte for byte against vectors that a Python script
 * builds with the cryptography package. vectors() runs that script once and caches its result, and
 * context() builds the matching receiver context. fetcherFor serves the script's tags and counts
 * how often a decryptor asks for them.
 */
#include "crypto/e2ee.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "crypto/python_vectors.h"
#include "crypto/signing.h"

namespace ovd::crypto::e2ee {
namespace {

// Each start rounds down to its chunk's first byte and each end rounds up to its chunk's last
// byte. With chunk 262144, the case 262143..262144 straddles chunks 0 and 1 and becomes 0..524287.
// An open end stays open.
TEST(E2EE, RangesAlignToWholeChunks) {
  struct Case {
    uint64_t start;
    std::optional<uint64_t> end;
    uint64_t alignedStart;
    std::optional<uint64_t> alignedEnd;
  } cases[] = {{300000, 310000, 262144, 524287},
               {0, std::nullopt, 0, std::nullopt},
               {262144, 262144, 262144, 524287},
               {262143, 262144, 0, 524287},
               {5, 5, 0, 262143}};
  for (const auto& c : cases) {
    auto r = alignRange(c.start, c.end, 262144);
    EXPECT_EQ(r.start, c.alignedStart) << c.start;
    EXPECT_EQ(r.end, c.alignedEnd) << c.start;
  }
}

TEST(E2EE, NoncesAssociatedDataAndSizes) {
  const std::string base = "ABCDEFGHijkl";
  // The nonce keeps the first 8 bytes of the base and appends the index as 4 big-endian bytes.
  EXPECT_EQ(chunkNonce(base, 0x01020304), std::string("ABCDEFGH\x01\x02\x03\x04", 12));
  EXPECT_THROW(chunkNonce(base, MAX_CHUNK_INDEX + 1), CryptoError);
  // The associated data is the name's bytes, the size as 8 big-endian bytes (so -1 is all 0xff)
  // and the index as 4 big-endian bytes: 1 + 8 + 4 = 13.
  EXPECT_EQ(binaryAAD("a", -1, 2), std::string("a\xff\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x02", 13));

  E2EEManager manager(4);
  EXPECT_EQ(manager.resolveFileSize("stdin.txt", std::nullopt), UNKNOWN_FILE_SIZE);
  EXPECT_EQ(manager.resolveFileSize("stdin.txt", 10), UNKNOWN_FILE_SIZE);  // once unknown, always unknown
  // A named file with a known size keeps that size.
  EXPECT_EQ(manager.resolveFileSize("file.txt", 10), 10);
}

TEST(E2EE, TagsAreStoredPerStreamAndOtherStreamsUseTheirOwnKey) {
  E2EEManager manager(4);
  auto main = manager.createEncryptor("f", 8);
  auto member = manager.createEncryptor("f", 8, 0, true, "member-1");
  std::string a = main->encryptChunk("abcd");
  std::string b = member->encryptChunk("abcd");
  // The bare ciphertext has the plaintext's length, because the 16-byte tag is recorded in the
  // manager instead.
  EXPECT_EQ(a.size(), 4u);
  EXPECT_NE(a, b) << "same index and nonce, so the keys must differ";
  main->encryptChunk("efgh");
  auto tags = manager.getTags();
  // The default stream holds the main encryptor's chunks 0 and 1; the member stream's tag is not
  // counted.
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[1].asObject().get("chunkIndex").asInt(), 1);
  // getTags(stream, start, count) narrows the result to an index window, here index 1 only.
  EXPECT_EQ(manager.getTags("global", 1, 1).size(), 1u);
  EXPECT_EQ(manager.getTags("member-1").size(), 1u);
  // Sealing a chunk again with the same plaintext gives the same ciphertext.
  auto again = manager.createEncryptor("f", 8);
  EXPECT_EQ(again->encryptChunk("abcd"), a);
}

}  // namespace
}  // namespace ovd::crypto::e2ee

namespace ovd::crypto::e2ee {
namespace {

// Reads pairs of hex digits; a trailing odd digit is dropped.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

using ovd::crypto::testing::pythonOutput;

// Vectors made by Python's cryptography: 40 bytes in chunks of 16, as bare
// ciphertext with tags and as frames. Key = 0x11 * 32, nonce base = 0x22 * 12.
struct Vectors {
  std::string plain, cipher, frames;
  std::vector<std::string> tags;
};

// Built on first use and kept for the whole test run, so the Python script runs once. The file has
// 40 bytes in chunks of 16, so there are three chunks of 16, 16 and 8 bytes. Bare ciphertext uses
// the binary associated data, and frames use the text "name|size|index". Each frame is 3
// magic/version bytes, an 8-byte index and a 4-byte length (31 header bytes including the tag),
// then the tag and the ciphertext.
const Vectors& vectors() {
  static const Vectors v = [] {
    std::string out = pythonOutput(
        "import struct\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "k, nb, name, size, C = b\"\\x11\" * 32, b\"\\x22\" * 12, \"r\\u00e9sum\\u00e9.txt\", 40, 16\n"
        "plain = bytes(range(40))\n"
        "cipher, tags, frames = b\"\", [], b\"\"\n"
        "for i in range(3):\n"
        "    p = plain[i * C:(i + 1) * C]\n"
        "    n = nb[:8] + struct.pack(\">I\", i)\n"
        "    s = AESGCM(k).encrypt(n, p, name.encode() + struct.pack(\">q\", size) + struct.pack(\">I\", i))\n"
        "    cipher += s[:-16]; tags.append(s[-16:].hex())\n"
        "    w = AESGCM(k).encrypt(n, p, (\"%s|%d|%d\" % (name, size, i)).encode())\n"
        "    frames += b\"\\xff\\x4c\\x01\" + struct.pack(\">QI\", i, len(p)) + w[-16:] + w[:-16]\n"
        "print(plain.hex(), cipher.hex(), frames.hex(), *tags)\n");
    std::istringstream in(out);
    Vectors v;
    std::string p, c, f, t;
    in >> p >> c >> f;
    v.plain = fromHex(p), v.cipher = fromHex(c), v.frames = fromHex(f);
    while (in >> t) v.tags.push_back(fromHex(t));
    return v;
  }();
  return v;
}

E2EEContext context() {
  E2EEContext c;
  c.contentKey = std::string(32, '\x11');
  c.nonceBase = std::string(12, '\x22');
  // These are the UTF-8 bytes that the script's name.encode() puts into the associated data, so
  // the names must match byte for byte.
  c.fileName = "r\xc3\xa9sum\xc3\xa9.txt";
  c.fileSize = 40;
  c.chunkSize = 16;
  return c;
}

// Serves records only for indexes in [start, start + count) that the vector holds, and counts each
// call through `calls`.
TagFetcher fetcherFor(const std::vector<std::string>& tags, int* calls) {
  return [tags, calls](uint64_t start, uint64_t count) {
    ++*calls;
    core::Array out;
    for (uint64_t i = start; i < tags.size() && i < start + count; ++i)
      out.push_back(core::Object{{"chunkIndex", static_cast<int64_t>(i)}, {"tag", base64Encode(tags[i])}});
    return out;
  };
}

TEST(E2EEReceiver, HttpDecryptorFromEveryResumeOffset) {
  const auto& v = vectors();
  ASSERT_EQ(v.plain.size(), 40u) << "python vectors missing";
  ASSERT_EQ(v.tags.size(), 3u);
  // The ciphertext is fed from the chunk boundary at or before the resume point. For resume 17,
  // the feed starts at 16, and the decryptor must drop the first opened byte to return
  // plain[17..].
  for (uint64_t resume : {0u, 5u, 16u, 17u, 39u}) {
    int calls = 0;
    HTTPStreamDecryptor d(context(), resume, fetcherFor(v.tags, &calls));
    std::string got;
    std::string_view rest = std::string_view(v.cipher).substr(resume - resume % 16);
    // The 7-byte pieces straddle chunk boundaries, so the decryptor must buffer partial chunks.
    for (size_t i = 0; i < rest.size(); i += 7) got += d.processChunk(rest.substr(i, 7));  // odd pieces
    got += d.flush();
    EXPECT_EQ(got, v.plain.substr(resume)) << resume;
    EXPECT_EQ(calls, 1) << "one batch of tags covers the whole file";
  }
  int calls = 0;
  // With only tag 0, opening chunk 1 has no tag to check.
  HTTPStreamDecryptor missing(context(), 0, fetcherFor({v.tags[0]}, &calls));
  try {
    missing.processChunk(v.cipher);
    FAIL() << "no tag for chunk 1";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "Missing tag for chunk 1");
  }
  HTTPStreamDecryptor tampered(context(), 0, fetcherFor(v.tags, &calls));
  std::string bad = v.cipher;
  // Flipping one bit in chunk 0 must fail GCM authentication.
  bad[3] ^= 1;
  EXPECT_THROW(tampered.processChunk(bad), AuthenticationError);
}

TEST(E2EEReceiver, OpeningWholeChunksInPlaceFromEveryResumeOffset) {
  const auto& v = vectors();
  ASSERT_EQ(v.tags.size(), 3u) << "python vectors missing";
  for (uint64_t resume : {0u, 5u, 16u, 17u, 39u}) {
    int calls = 0;
    HTTPStreamDecryptor d(context(), resume, fetcherFor(v.tags, &calls));
    std::string data = v.cipher.substr(resume - resume % 16), got;
    for (size_t i = 0; i < data.size(); i += 16) {
      size_t length = std::min<size_t>(16, data.size() - i);
      std::string_view kept = d.openChunk(data.data() + i, length);
      // The opened plaintext lies inside the caller's buffer, starting at or after the chunk start
      // when the resume offset trims bytes.
      EXPECT_GE(kept.data(), data.data() + i);
      got += kept;
    }
    EXPECT_EQ(got, v.plain.substr(resume)) << resume;
    EXPECT_EQ(calls, 1) << resume;
  }

  // Tags handed in ahead of need: no fetch, and a gap ends what is held.
  int calls = 0;
  auto records = [&](std::vector<uint64_t> indexes) {
    core::Array out;
    for (uint64_t i : indexes)
      out.push_back(core::Object{{"chunkIndex", static_cast<int64_t>(i)}, {"tag", base64Encode(v.tags[i])}});
    out.push_back(core::Object{{"chunkIndex", 2}, {"tag", "c2hvcnQ="}});  // not 16 bytes: ignored
    return out;
  };
  // With no fetcher, only tags passed to addTags are available.
  HTTPStreamDecryptor ahead(context(), 0, nullptr);
  ahead.addTags(records({0, 1}));
  // Index 2 counts as missing because its record holds a malformed tag.
  EXPECT_EQ(ahead.firstMissingTag(), 2u);
  std::string data = v.cipher;
  EXPECT_EQ(ahead.openChunk(data.data(), 16), v.plain.substr(0, 16));
  ahead.addTags(records({0}));  // passed: ignored
  EXPECT_EQ(ahead.nextChunk(), 1u);
  EXPECT_EQ(ahead.firstMissingTag(), 2u);
  EXPECT_EQ(ahead.openChunk(data.data() + 16, 16), v.plain.substr(16, 16));
  try {
    // The final chunk is 8 bytes, and its tag was never held.
    ahead.openChunk(data.data() + 32, 8);
    FAIL() << "no tag for the last chunk";
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "Missing tag for final chunk 2");
  }
  // `calls` here is the counter declared for this part, and no fetcher was ever called.
  EXPECT_EQ(calls, 0);

  HTTPStreamDecryptor tampered(context(), 0, fetcherFor(v.tags, &calls));
  std::string bad = v.cipher;
  // Byte 20 falls in chunk 1 (bytes 16..31), so chunk 0 still opens and chunk 1 fails.
  bad[20] ^= 1;
  EXPECT_NO_THROW(tampered.openChunk(bad.data(), 16));
  EXPECT_THROW(tampered.openChunk(bad.data() + 16, 16), AuthenticationError);
}

// Chunk size 16 and file size 20 give a full chunk and a 4-byte tail. Both encryptors start at
// index 3, which is why the index ends at 3 + 2 = 5.
TEST(E2EE, SealingIntoTheCallersBufferMatchesEncryptChunk) {
  E2EEManager manager(16);
  auto allocating = manager.createEncryptor("f", 20, 3);
  auto inPlace = manager.createEncryptor("f", 20, 3);
  auto tagOf = [&](uint64_t index) {
    auto tags = manager.getTags("global", index, 1);
    return tags.size() == 1 ? tags[0].asObject().get("tag").asString() : std::string();
  };
  for (std::string chunk : {std::string(16, 'a'), std::string("tail")}) {
    uint64_t index = inPlace->chunkIndex();
    std::string expected = allocating->encryptChunk(chunk);
    std::string expectedTag = tagOf(index);
    // The ciphertext is written over the plaintext in the string's own buffer.
    inPlace->encryptChunkInto(chunk, chunk.data());
    EXPECT_EQ(chunk, expected);
    EXPECT_EQ(tagOf(index), expectedTag);
    EXPECT_FALSE(expectedTag.empty());
  }
  EXPECT_EQ(inPlace->chunkIndex(), 5u);
}

TEST(E2EEReceiver, FramesBothWaysAndEveryFrameError) {
  const auto& v = vectors();
  ASSERT_FALSE(v.frames.empty());
  WebRTCStreamEncryptor enc(std::string(32, '\x11'), std::string(12, '\x22'), context().fileName, 40);
  std::string ours;
  // Our frames must equal the script's frames byte for byte.
  for (int i = 0; i < 3; ++i) ours += enc.processChunk(std::string_view(v.plain).substr(i * 16, 16));
  EXPECT_EQ(ours, v.frames);

  WebRTCStreamDecryptor dec(context());
  std::string got;
  // The 10-byte pieces split frame headers, so the decryptor must buffer across calls.
  for (size_t i = 0; i < v.frames.size(); i += 10) got += dec.processChunk(std::string_view(v.frames).substr(i, 10));
  got += dec.flush();
  EXPECT_EQ(got, v.plain);

  auto errorOf = [&](std::string data, bool flush) -> std::string {
    try {
      WebRTCStreamDecryptor d(context());
      d.processChunk(data);
      if (flush) d.flush();
    } catch (const CryptoError& e) {
      return e.what();
    }
    return "";
  };
  // The first frame is a 31-byte header plus a 16-byte ciphertext, 47 bytes in all.
  std::string frame0 = v.frames.substr(0, 31 + 16);
  std::string badMagic = frame0, badVersion = frame0, tooLong = frame0;
  badMagic[1] = 0x4d;
  badVersion[2] = 2;
  // Bytes 11..14 are the big-endian length field, after 3 magic/version bytes and the 8-byte
  // index.
  tooLong.replace(11, 4, std::string("\x01\x00\x00\x01", 4));  // 16,777,217
  EXPECT_EQ(errorOf(badMagic, false), "Invalid magic bytes: ff4d");
  EXPECT_EQ(errorOf(badVersion, false), "Invalid version: 2");
  // The header alone is enough to reject an oversized length before any ciphertext arrives.
  EXPECT_EQ(errorOf(tooLong.substr(0, 31), false), "CipherLen 16777217 exceeds maximum allowed frame size 16777216");
  EXPECT_EQ(errorOf(frame0.substr(0, 20), true),
            "Incomplete frame at end-of-stream: 20 bytes remaining (minimum 31 bytes required for header). "
            "Data may be truncated or corrupted.");
  EXPECT_EQ(errorOf(frame0.substr(0, 40), true),
            "Incomplete frame at end-of-stream: 40 bytes remaining, expected 47 bytes for complete frame. "
            "Data may be truncated or corrupted.");
  // The frame at offset 2 * 47 carries index 2, following frame 0 directly.
  EXPECT_EQ(errorOf(frame0 + v.frames.substr(2 * 47, 31 + 8), false), "Unexpected frame index 2, expected 1");
  E2EEContext huge = context();
  huge.chunkSize = MAX_CHUNK_SIZE + 1;
  // A chunk size above MAX_CHUNK_SIZE is rejected when the decryptor is built.
  EXPECT_THROW(WebRTCStreamDecryptor{huge}, CryptoError);
}

}  // namespace
}  // namespace ovd::crypto::e2ee
