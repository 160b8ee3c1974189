// Transfer checksums for the download page.
//
// The sender publishes a BLAKE2b-512 digest of the bytes it put on the wire
// (ciphertext for encrypted shares) under "checksum" once a whole transfer has
// finished. The page hashes the same bytes as they arrive and compares.
// WebCrypto has no BLAKE2b, so it is computed here: 64-bit words are held as
// pairs of 32-bit halves (low, high) in typed arrays, which keeps the hot loop
// free of BigInt and allocation.
(function (root) {
  "use strict";

  // The SHA-512 initial values, as (low, high) halves.
  var IV = new Uint32Array([
    0xf3bcc908, 0x6a09e667, 0x84caa73b, 0xbb67ae85, 0xfe94f82b, 0x3c6ef372, 0x5f1d36f1, 0xa54ff53a,
    0xade682d1, 0x510e527f, 0x2b3e6c1f, 0x9b05688c, 0xfb41bd6b, 0x1f83d9ab, 0x137e2179, 0x5be0cd19
  ]);

  // Message word order of each of the twelve rounds (the last two repeat the
  // first two), already doubled to index (low, high) pairs.
  var SIGMA = (function () {
    var rows = [
      [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
      [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4],
      [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
      [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13],
      [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
      [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11],
      [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
      [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5],
      [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0]
    ];
    var out = new Uint8Array(12 * 16);
    for (var r = 0; r < 12; r++) {
      for (var i = 0; i < 16; i++) out[r * 16 + i] = rows[r % 10][i] * 2;
    }
    return out;
  })();

  var LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  var BLOCK = 128;

  // The decoded message block of an unaligned input, shared by every hash:
  // compression never yields, so no two hashes use it at the same time.
  var words = new Uint32Array(32);

  // One compression of the state h (16 words as (low, high) halves) with the
  // 128-byte block in words m[mo..mo+32) and the byte counter (t0, t1). The
  // working vector lives in 32 local int32 variables: v(2k) and v(2k+1) are
  // the low and high halves of word k. A 64-bit addition carries out of the
  // low half with (a & b) | ((a | b) & ~sum); the rotations by 32, 24, 16 and
  // 63 bits are shifts across the two halves.
  function compress(h, m, mo, t0, t1, last) {
    var v0 = h[0] | 0, v1 = h[1] | 0, v2 = h[2] | 0, v3 = h[3] | 0, v4 = h[4] | 0, v5 = h[5] | 0;
    var v6 = h[6] | 0, v7 = h[7] | 0, v8 = h[8] | 0, v9 = h[9] | 0, v10 = h[10] | 0, v11 = h[11] | 0;
    var v12 = h[12] | 0, v13 = h[13] | 0, v14 = h[14] | 0, v15 = h[15] | 0;
    var v16 = IV[0] | 0, v17 = IV[1] | 0, v18 = IV[2] | 0, v19 = IV[3] | 0, v20 = IV[4] | 0, v21 = IV[5] | 0;
    var v22 = IV[6] | 0, v23 = IV[7] | 0;
    var v24 = IV[8] ^ t0, v25 = IV[9] ^ t1, v26 = IV[10] | 0, v27 = IV[11] | 0;
    var v28 = last ? ~IV[12] : IV[12] | 0, v29 = last ? ~IV[13] : IV[13] | 0;
    var v30 = IV[14] | 0, v31 = IV[15] | 0;
    var t, u, x, y, i;
    for (var s = 0; s < 192; s += 16) {
      // Mix words 0, 4, 8, 12 with the round's message words 0 and 1
      i = mo + SIGMA[s + 0]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v0 + v8) | 0;
      v1 = (v1 + v9 + (((v0 & v8) | ((v0 | v8) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = (v0 + x) | 0;
      v1 = (v1 + y + (((v0 & x) | ((v0 | x) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = v24 ^ v0; v24 = v25 ^ v1; v25 = t;
      t = (v16 + v24) | 0;
      v17 = (v17 + v25 + (((v16 & v24) | ((v16 | v24) & ~t)) >>> 31)) | 0;
      v16 = t;
      t = v8 ^ v16; u = v9 ^ v17; v8 = (t >>> 24) | (u << 8); v9 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 1]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v0 + v8) | 0;
      v1 = (v1 + v9 + (((v0 & v8) | ((v0 | v8) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = (v0 + x) | 0;
      v1 = (v1 + y + (((v0 & x) | ((v0 | x) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = v24 ^ v0; u = v25 ^ v1; v24 = (t >>> 16) | (u << 16); v25 = (u >>> 16) | (t << 16);
      t = (v16 + v24) | 0;
      v17 = (v17 + v25 + (((v16 & v24) | ((v16 | v24) & ~t)) >>> 31)) | 0;
      v16 = t;
      t = v8 ^ v16; u = v9 ^ v17; v8 = (u >>> 31) | (t << 1); v9 = (t >>> 31) | (u << 1);
      // Mix words 1, 5, 9, 13 with the round's message words 2 and 3
      i = mo + SIGMA[s + 2]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v2 + v10) | 0;
      v3 = (v3 + v11 + (((v2 & v10) | ((v2 | v10) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = (v2 + x) | 0;
      v3 = (v3 + y + (((v2 & x) | ((v2 | x) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = v26 ^ v2; v26 = v27 ^ v3; v27 = t;
      t = (v18 + v26) | 0;
      v19 = (v19 + v27 + (((v18 & v26) | ((v18 | v26) & ~t)) >>> 31)) | 0;
      v18 = t;
      t = v10 ^ v18; u = v11 ^ v19; v10 = (t >>> 24) | (u << 8); v11 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 3]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v2 + v10) | 0;
      v3 = (v3 + v11 + (((v2 & v10) | ((v2 | v10) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = (v2 + x) | 0;
      v3 = (v3 + y + (((v2 & x) | ((v2 | x) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = v26 ^ v2; u = v27 ^ v3; v26 = (t >>> 16) | (u << 16); v27 = (u >>> 16) | (t << 16);
      t = (v18 + v26) | 0;
      v19 = (v19 + v27 + (((v18 & v26) | ((v18 | v26) & ~t)) >>> 31)) | 0;
      v18 = t;
      t = v10 ^ v18; u = v11 ^ v19; v10 = (u >>> 31) | (t << 1); v11 = (t >>> 31) | (u << 1);
      // Mix words 2, 6, 10, 14 with the round's message words 4 and 5
      i = mo + SIGMA[s + 4]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v4 + v12) | 0;
      v5 = (v5 + v13 + (((v4 & v12) | ((v4 | v12) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = (v4 + x) | 0;
      v5 = (v5 + y + (((v4 & x) | ((v4 | x) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = v28 ^ v4; v28 = v29 ^ v5; v29 = t;
      t = (v20 + v28) | 0;
      v21 = (v21 + v29 + (((v20 & v28) | ((v20 | v28) & ~t)) >>> 31)) | 0;
      v20 = t;
      t = v12 ^ v20; u = v13 ^ v21; v12 = (t >>> 24) | (u << 8); v13 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 5]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v4 + v12) | 0;
      v5 = (v5 + v13 + (((v4 & v12) | ((v4 | v12) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = (v4 + x) | 0;
      v5 = (v5 + y + (((v4 & x) | ((v4 | x) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = v28 ^ v4; u = v29 ^ v5; v28 = (t >>> 16) | (u << 16); v29 = (u >>> 16) | (t << 16);
      t = (v20 + v28) | 0;
      v21 = (v21 + v29 + (((v20 & v28) | ((v20 | v28) & ~t)) >>> 31)) | 0;
      v20 = t;
      t = v12 ^ v20; u = v13 ^ v21; v12 = (u >>> 31) | (t << 1); v13 = (t >>> 31) | (u << 1);
      // Mix words 3, 7, 11, 15 with the round's message words 6 and 7
      i = mo + SIGMA[s + 6]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v6 + v14) | 0;
      v7 = (v7 + v15 + (((v6 & v14) | ((v6 | v14) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = (v6 + x) | 0;
      v7 = (v7 + y + (((v6 & x) | ((v6 | x) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = v30 ^ v6; v30 = v31 ^ v7; v31 = t;
      t = (v22 + v30) | 0;
      v23 = (v23 + v31 + (((v22 & v30) | ((v22 | v30) & ~t)) >>> 31)) | 0;
      v22 = t;
      t = v14 ^ v22; u = v15 ^ v23; v14 = (t >>> 24) | (u << 8); v15 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 7]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v6 + v14) | 0;
      v7 = (v7 + v15 + (((v6 & v14) | ((v6 | v14) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = (v6 + x) | 0;
      v7 = (v7 + y + (((v6 & x) | ((v6 | x) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = v30 ^ v6; u = v31 ^ v7; v30 = (t >>> 16) | (u << 16); v31 = (u >>> 16) | (t << 16);
      t = (v22 + v30) | 0;
      v23 = (v23 + v31 + (((v22 & v30) | ((v22 | v30) & ~t)) >>> 31)) | 0;
      v22 = t;
      t = v14 ^ v22; u = v15 ^ v23; v14 = (u >>> 31) | (t << 1); v15 = (t >>> 31) | (u << 1);
      // Mix words 0, 5, 10, 15 with the round's message words 8 and 9
      i = mo + SIGMA[s + 8]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v0 + v10) | 0;
      v1 = (v1 + v11 + (((v0 & v10) | ((v0 | v10) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = (v0 + x) | 0;
      v1 = (v1 + y + (((v0 & x) | ((v0 | x) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = v30 ^ v0; v30 = v31 ^ v1; v31 = t;
      t = (v20 + v30) | 0;
      v21 = (v21 + v31 + (((v20 & v30) | ((v20 | v30) & ~t)) >>> 31)) | 0;
      v20 = t;
      t = v10 ^ v20; u = v11 ^ v21; v10 = (t >>> 24) | (u << 8); v11 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 9]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v0 + v10) | 0;
      v1 = (v1 + v11 + (((v0 & v10) | ((v0 | v10) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = (v0 + x) | 0;
      v1 = (v1 + y + (((v0 & x) | ((v0 | x) & ~t)) >>> 31)) | 0;
      v0 = t;
      t = v30 ^ v0; u = v31 ^ v1; v30 = (t >>> 16) | (u << 16); v31 = (u >>> 16) | (t << 16);
      t = (v20 + v30) | 0;
      v21 = (v21 + v31 + (((v20 & v30) | ((v20 | v30) & ~t)) >>> 31)) | 0;
      v20 = t;
      t = v10 ^ v20; u = v11 ^ v21; v10 = (u >>> 31) | (t << 1); v11 = (t >>> 31) | (u << 1);
      // Mix words 1, 6, 11, 12 with the round's message words 10 and 11
      i = mo + SIGMA[s + 10]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v2 + v12) | 0;
      v3 = (v3 + v13 + (((v2 & v12) | ((v2 | v12) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = (v2 + x) | 0;
      v3 = (v3 + y + (((v2 & x) | ((v2 | x) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = v24 ^ v2; v24 = v25 ^ v3; v25 = t;
      t = (v22 + v24) | 0;
      v23 = (v23 + v25 + (((v22 & v24) | ((v22 | v24) & ~t)) >>> 31)) | 0;
      v22 = t;
      t = v12 ^ v22; u = v13 ^ v23; v12 = (t >>> 24) | (u << 8); v13 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 11]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v2 + v12) | 0;
      v3 = (v3 + v13 + (((v2 & v12) | ((v2 | v12) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = (v2 + x) | 0;
      v3 = (v3 + y + (((v2 & x) | ((v2 | x) & ~t)) >>> 31)) | 0;
      v2 = t;
      t = v24 ^ v2; u = v25 ^ v3; v24 = (t >>> 16) | (u << 16); v25 = (u >>> 16) | (t << 16);
      t = (v22 + v24) | 0;
      v23 = (v23 + v25 + (((v22 & v24) | ((v22 | v24) & ~t)) >>> 31)) | 0;
      v22 = t;
      t = v12 ^ v22; u = v13 ^ v23; v12 = (u >>> 31) | (t << 1); v13 = (t >>> 31) | (u << 1);
      // Mix words 2, 7, 8, 13 with the round's message words 12 and 13
      i = mo + SIGMA[s + 12]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v4 + v14) | 0;
      v5 = (v5 + v15 + (((v4 & v14) | ((v4 | v14) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = (v4 + x) | 0;
      v5 = (v5 + y + (((v4 & x) | ((v4 | x) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = v26 ^ v4; v26 = v27 ^ v5; v27 = t;
      t = (v16 + v26) | 0;
      v17 = (v17 + v27 + (((v16 & v26) | ((v16 | v26) & ~t)) >>> 31)) | 0;
      v16 = t;
      t = v14 ^ v16; u = v15 ^ v17; v14 = (t >>> 24) | (u << 8); v15 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 13]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v4 + v14) | 0;
      v5 = (v5 + v15 + (((v4 & v14) | ((v4 | v14) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = (v4 + x) | 0;
      v5 = (v5 + y + (((v4 & x) | ((v4 | x) & ~t)) >>> 31)) | 0;
      v4 = t;
      t = v26 ^ v4; u = v27 ^ v5; v26 = (t >>> 16) | (u << 16); v27 = (u >>> 16) | (t << 16);
      t = (v16 + v26) | 0;
      v17 = (v17 + v27 + (((v16 & v26) | ((v16 | v26) & ~t)) >>> 31)) | 0;
      v16 = t;
      t = v14 ^ v16; u = v15 ^ v17; v14 = (u >>> 31) | (t << 1); v15 = (t >>> 31) | (u << 1);
      // Mix words 3, 4, 9, 14 with the round's message words 14 and 15
      i = mo + SIGMA[s + 14]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v6 + v8) | 0;
      v7 = (v7 + v9 + (((v6 & v8) | ((v6 | v8) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = (v6 + x) | 0;
      v7 = (v7 + y + (((v6 & x) | ((v6 | x) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = v28 ^ v6; v28 = v29 ^ v7; v29 = t;
      t = (v18 + v28) | 0;
      v19 = (v19 + v29 + (((v18 & v28) | ((v18 | v28) & ~t)) >>> 31)) | 0;
      v18 = t;
      t = v8 ^ v18; u = v9 ^ v19; v8 = (t >>> 24) | (u << 8); v9 = (u >>> 24) | (t << 8);
      i = mo + SIGMA[s + 15]; x = m[i] | 0; y = m[i + 1] | 0;
      t = (v6 + v8) | 0;
      v7 = (v7 + v9 + (((v6 & v8) | ((v6 | v8) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = (v6 + x) | 0;
      v7 = (v7 + y + (((v6 & x) | ((v6 | x) & ~t)) >>> 31)) | 0;
      v6 = t;
      t = v28 ^ v6; u = v29 ^ v7; v28 = (t >>> 16) | (u << 16); v29 = (u >>> 16) | (t << 16);
      t = (v18 + v28) | 0;
      v19 = (v19 + v29 + (((v18 & v28) | ((v18 | v28) & ~t)) >>> 31)) | 0;
      v18 = t;
      t = v8 ^ v18; u = v9 ^ v19; v8 = (u >>> 31) | (t << 1); v9 = (t >>> 31) | (u << 1);
    }
    h[0] ^= v0 ^ v16; h[1] ^= v1 ^ v17; h[2] ^= v2 ^ v18; h[3] ^= v3 ^ v19;
    h[4] ^= v4 ^ v20; h[5] ^= v5 ^ v21; h[6] ^= v6 ^ v22; h[7] ^= v7 ^ v23;
    h[8] ^= v8 ^ v24; h[9] ^= v9 ^ v25; h[10] ^= v10 ^ v26; h[11] ^= v11 ^ v27;
    h[12] ^= v12 ^ v28; h[13] ^= v13 ^ v29; h[14] ^= v14 ^ v30; h[15] ^= v15 ^ v31;
  }

  // Decodes one 128-byte block into little-endian words, whatever the
  // platform's byte order and the block's alignment.
  function decode(bytes, offset) {
    for (var i = 0; i < 32; i++) {
      var o = offset + i * 4;
      words[i] = bytes[o] | (bytes[o + 1] << 8) | (bytes[o + 2] << 16) | (bytes[o + 3] << 24);
    }
    return words;
  }

  // An incremental BLAKE2b hash with a 64-byte digest and no key.
  function Blake2b() {
    this.h = new Uint32Array(IV);
    this.h[0] ^= 0x01010040;  // digest length 64, no key, fanout 1, depth 1
    this.block = new Uint8Array(BLOCK);
    this.blockWords = LITTLE_ENDIAN ? new Uint32Array(this.block.buffer) : null;
    this.filled = 0;
    this.t0 = 0;  // bytes compressed so far, low and high 32 bits
    this.t1 = 0;
    this.digest = null;
  }

  Blake2b.prototype.count = function (n) {
    this.t0 += n;
    if (this.t0 >= 0x100000000) {
      this.t0 -= 0x100000000;
      this.t1 = (this.t1 + 1) >>> 0;
    }
  };

  Blake2b.prototype.compressBlock = function (last) {
    var m = this.blockWords || decode(this.block, 0);
    compress(this.h, m, 0, this.t0, this.t1, last);
  };

  // Adds bytes (a Uint8Array) to the hash. Returns the hash.
  Blake2b.prototype.update = function (data) {
    if (this.digest) throw new Error("Checksum already finished");
    var n = data.length;
    var pos = 0;
    while (pos < n) {
      // A full block is compressed only once more input follows: the last
      // block of the message is compressed differently.
      if (this.filled === BLOCK) {
        this.count(BLOCK);
        this.compressBlock(false);
        this.filled = 0;
      }
      if (this.filled === 0 && n - pos > BLOCK) {
        // Whole blocks straight from the input, keeping at least one byte back.
        var blocks = Math.floor((n - pos - 1) / BLOCK);
        var offset = data.byteOffset + pos;
        var aligned = LITTLE_ENDIAN && (offset & 3) === 0 ? new Uint32Array(data.buffer, offset, blocks * 32) : null;
        for (var k = 0; k < blocks; k++) {
          this.count(BLOCK);
          if (aligned) compress(this.h, aligned, k * 32, this.t0, this.t1, false);
          else compress(this.h, decode(data, pos + k * BLOCK), 0, this.t0, this.t1, false);
        }
        pos += blocks * BLOCK;
      }
      var take = Math.min(BLOCK - this.filled, n - pos);
      this.block.set(data.subarray(pos, pos + take), this.filled);
      this.filled += take;
      pos += take;
    }
    return this;
  };

  // Finishes the hash (further updates fail) and returns the 64-byte digest.
  Blake2b.prototype.bytes = function () {
    if (!this.digest) {
      this.count(this.filled);
      this.block.fill(0, this.filled);
      this.compressBlock(true);
      var out = new Uint8Array(64);
      for (var i = 0; i < 16; i++) {
        var w = this.h[i];
        out[i * 4] = w & 0xff;
        out[i * 4 + 1] = (w >>> 8) & 0xff;
        out[i * 4 + 2] = (w >>> 16) & 0xff;
        out[i * 4 + 3] = w >>> 24;
      }
      this.digest = out;
    }
    return this.digest;
  };

  // The digest as 128 lower-case hex digits.
  Blake2b.prototype.hexDigest = function () {
    var bytes = this.bytes();
    var hex = "";
    for (var i = 0; i < bytes.length; i++) hex += (bytes[i] < 16 ? "0" : "") + bytes[i].toString(16);
    return hex;
  };

  // ---- comparison with the sender's published checksum ----

  var POLL_ATTEMPTS = 10;
  var POLL_INTERVAL_MS = 200;
  var REQUEST_TIMEOUT_MS = 3000;
  var OVERALL_BUDGET_MS = 8000;
  var MAX_REPLY_BYTES = 64 * 1024;

  function delay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // Reads at most maxBytes of a response; resolves the parsed JSON, or null
  // when the body is longer or not JSON.
  function readLimitedJSON(response, maxBytes) {
    if (!response.body) return Promise.resolve(null);
    var reader = response.body.getReader();
    var pieces = [];
    var length = 0;
    function next() {
      return reader.read().then(function (step) {
        if (step.done) return true;
        length += step.value.length;
        if (length > maxBytes) {
          reader.cancel().catch(function () {});
          return false;
        }
        pieces.push(step.value);
        return next();
      });
    }
    return next().then(function (complete) {
      if (!complete) return null;
      var all = new Uint8Array(length);
      var offset = 0;
      for (var i = 0; i < pieces.length; i++) {
        all.set(pieces[i], offset);
        offset += pieces[i].length;
      }
      try { return JSON.parse(new TextDecoder().decode(all)); } catch (e) { return null; }
    });
  }

  // GET url (not cached) with a time-out; resolves {status, body} with the
  // JSON body (null when it is not JSON or longer than MAX_REPLY_BYTES) and
  // rejects on a network failure or time-out.
  function getJSON(url, timeoutMs) {
    var controller = typeof AbortController === "function" ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, timeoutMs) : null;
    return fetch(url, { cache: "no-store", signal: controller ? controller.signal : undefined })
      .then(function (response) {
        return readLimitedJSON(response, MAX_REPLY_BYTES).then(function (body) {
          return { status: response.status, body: body };
        });
      })
      .then(function (result) { clearTimeout(timer); return result; },
            function (err) { clearTimeout(timer); throw err; });
  }

  // Waits for the sender's record of the finished transfer: up to ten polls
  // 0.2 s apart within 8 s; only a 200 answer with "ready" true counts, and a
  // failed request ends the wait. Resolves the record or null.
  function fetchRemote(url) {
    var started = Date.now();
    function attempt(n) {
      if (n >= POLL_ATTEMPTS || Date.now() - started > OVERALL_BUDGET_MS) return Promise.resolve(null);
      return getJSON(url, REQUEST_TIMEOUT_MS).then(function (reply) {
        if (reply.status === 200 && reply.body && reply.body.ready === true) return reply.body;
        return delay(POLL_INTERVAL_MS).then(function () { return attempt(n + 1); });
      }, function () { return null; });
    }
    return attempt(0);
  }

  // Compares what this page received (hex digest and byte count) with the
  // sender's record. Resolves {outcome, message}: outcome "verified",
  // "skipped" (no record in time, or the record belongs to another kind of
  // transfer) or "failed" (message says why). Never rejects.
  function verify(localHex, localSize, options) {
    options = options || {};
    var transport = options.transport || "http";
    return fetchRemote(options.url || "checksum").then(function (remote) {
      if (!remote) return { outcome: "skipped", message: "The sender's checksum was not available." };
      if (remote.algorithm && String(remote.algorithm).toLowerCase() !== "blake2b") {
        return { outcome: "skipped", message: "The sender's checksum uses another algorithm." };
      }
      if (typeof remote.transport === "string" && remote.transport !== transport) {
        return { outcome: "skipped", message: "The sender's checksum belongs to another transfer." };
      }
      var remoteHex = typeof remote.checksum === "string" ? remote.checksum.toLowerCase() : "";
      if (!remoteHex) {
        return { outcome: "failed", message: "Checksum verification failed: remote checksum is empty" };
      }
      if (remoteHex !== localHex.toLowerCase()) {
        return { outcome: "failed",
                 message: "Checksum verification failed: local=" + localHex + ", remote=" + remoteHex };
      }
      if (typeof remote.size === "number" && Math.floor(remote.size) === remote.size && remote.size >= 0 &&
          remote.size !== localSize) {
        return { outcome: "failed",
                 message: "Checksum size mismatch: local=" + localSize + ", remote=" + remote.size };
      }
      return { outcome: "verified", message: "Checksum verified" };
    }, function () {
      return { outcome: "skipped", message: "The sender's checksum was not available." };
    });
  }

  // Blake2b: the incremental hash; verify: the comparison after a download;
  // getJSON: the bounded, time-limited GET the page also uses for "status".
  root.Checksum = { Blake2b: Blake2b, verify: verify, getJSON: getJSON, ALGORITHM: "blake2b" };
})(typeof self !== "undefined" ? self : this);
