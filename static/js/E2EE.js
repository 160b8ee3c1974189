// End-to-end decryption of a share in the browser, with WebCrypto.
//
// The sender seals chunk i of the content with AES-256-GCM under a content
// key: the nonce is the first 8 bytes of a nonce base followed by i (4 bytes,
// big-endian); the associated data is the UTF-8 file name, the file size
// (8 bytes, big-endian, signed, -1 when unknown) and i (4 bytes, big-endian).
// "download" carries the bare ciphertext (as long as the plaintext); the
// 16-byte tags come from "e2ee/tags". The page gets key and nonce base by
// posting a fresh RSA-OAEP public key to "e2ee/init", and checks the key
// commitment before it trusts them.
(function (root) {
  "use strict";

  var PROTOCOL_VERSION = 2;
  var TAG_LENGTH = 16;
  var TAG_BATCH = 100;             // tags asked for per request
  var MAX_CHUNK_SIZE = 16 * 1024 * 1024;
  var MAX_PENDING_BYTES = 32 * 1024 * 1024;  // received ciphertext waiting for its tags
  var MAX_REPLY_BYTES = 4 * 1024 * 1024;
  var REQUEST_TIMEOUT_MS = 10000;
  // Fixed labels of the key commitment, the same in every sender and receiver.
  var COMMITMENT_SALT = "ovd-e2ee-v2";
  var COMMITMENT_INFO = "ovd-key-commitmnt";
  var COMMITMENT_CIPHER_LABEL = "AES-256-GCM-CHUNK";

  // A failure of the encrypted transfer; `message` is shown to the user.
  function E2EEError(message) {
    this.name = "E2EEError";
    this.message = message;
    this.stack = new Error(message).stack;
  }
  E2EEError.prototype = Object.create(Error.prototype);
  E2EEError.prototype.constructor = E2EEError;

  function subtle() {
    return root.crypto && root.crypto.subtle;
  }

  // True when this page may use WebCrypto: a secure context (https, or a
  // loopback address) with crypto.subtle. Plain http elsewhere has neither.
  function available() {
    return !!(root.isSecureContext !== false && subtle());
  }

  var encoder = new TextEncoder();

  function base64ToBytes(text) {
    if (typeof text !== "string") throw new E2EEError("E2EE data is not base64 text");
    var binary;
    try { binary = atob(text); } catch (e) { throw new E2EEError("E2EE data is not valid base64"); }
    var out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  function bytesToBase64(bytes) {
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  // n as 8 bytes big-endian two's complement (n is an integer with
  // |n| < 2^53, so -1 gives eight 0xff bytes).
  function int64BE(n) {
    var out = new Uint8Array(8);
    var high = Math.floor(n / 0x100000000);
    var low = n - high * 0x100000000;
    var view = new DataView(out.buffer);
    view.setInt32(0, high);
    view.setUint32(4, low);
    return out;
  }

  function concat(parts) {
    var length = 0;
    var i;
    for (i = 0; i < parts.length; i++) length += parts[i].length;
    var out = new Uint8Array(length);
    var offset = 0;
    for (i = 0; i < parts.length; i++) {
      out.set(parts[i], offset);
      offset += parts[i].length;
    }
    return out;
  }

  function isInteger(value) {
    return typeof value === "number" && isFinite(value) && Math.floor(value) === value;
  }

  // Reads a JSON answer of at most MAX_REPLY_BYTES; resolves {status, body}
  // with body null when the answer is not JSON.
  function readJSON(response) {
    var tooLarge = new E2EEError("The sender's answer is too large");
    if (parseInt(response.headers.get("Content-Length") || "0", 10) > MAX_REPLY_BYTES) {
      if (response.body) response.body.cancel().catch(function () {});
      throw tooLarge;
    }
    if (!response.body) return Promise.resolve({ status: response.status, body: null });
    var reader = response.body.getReader();
    var pieces = [];
    var length = 0;
    function next() {
      return reader.read().then(function (step) {
        if (step.done) return;
        length += step.value.length;
        if (length > MAX_REPLY_BYTES) {
          reader.cancel().catch(function () {});
          throw tooLarge;
        }
        pieces.push(step.value);
        return next();
      });
    }
    return next().then(function () {
      var body = null;
      try { body = JSON.parse(new TextDecoder().decode(concat(pieces))); } catch (e) { body = null; }
      return { status: response.status, body: body };
    });
  }

  function request(url, options) {
    options = options || {};
    var controller = typeof AbortController === "function" ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, REQUEST_TIMEOUT_MS) : null;
    var init = { method: options.method || "GET", cache: "no-store",
                 signal: controller ? controller.signal : undefined };
    // Shares that verify their recipients guard the key exchange too.
    init.headers = window.RecipientAuth ? window.RecipientAuth.headers() : {};
    if (options.json !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(options.json);
    }
    return fetch(url, init).then(readJSON).then(function (reply) {
      clearTimeout(timer);
      return reply;
    }, function (err) {
      clearTimeout(timer);
      throw err instanceof E2EEError ? err : new E2EEError("The sender's computer cannot be reached");
    });
  }

  // The share's manifest {fileName, fileSize, chunkSize}, checked against the
  // bounds this page accepts. Resolves null when the share is not encrypted.
  function fetchManifest(baseUrl) {
    return request((baseUrl || "") + "e2ee/manifest").then(function (reply) {
      var m = reply.body;
      if (reply.status === 404) return null;
      if (reply.status !== 200 || !m || m.e2eeEnabled !== true) {
        throw new E2EEError("E2EE manifest unavailable: HTTP " + reply.status);
      }
      if (m.version !== undefined && m.version !== PROTOCOL_VERSION) {
        throw new E2EEError("Unsupported E2EE protocol version " + m.version);
      }
      if (typeof m.fileName !== "string" || m.fileName.length > 4096) {
        throw new E2EEError("E2EE manifest missing fileName (required for AAD verification)");
      }
      var fileSize = m.fileSize === undefined || m.fileSize === null ? -1 : m.fileSize;
      if (!isInteger(fileSize) || fileSize < -1 || fileSize > Number.MAX_SAFE_INTEGER) {
        throw new E2EEError("E2EE manifest has an invalid fileSize");
      }
      if (!isInteger(m.chunkSize) || m.chunkSize < 1 || m.chunkSize > MAX_CHUNK_SIZE) {
        throw new E2EEError("E2EE chunk size out of range: " + m.chunkSize);
      }
      return { fileName: m.fileName, fileSize: fileSize, chunkSize: m.chunkSize };
    });
  }

  function toPEM(spki) {
    var body = bytesToBase64(new Uint8Array(spki)).replace(/.{64}/g, "$&\n").replace(/\n$/, "");
    return "-----BEGIN PUBLIC KEY-----\n" + body + "\n-----END PUBLIC KEY-----\n";
  }

  // Resolves whether `commitment` (bytes) is the key commitment of contentKey
  // (raw bytes) for this manifest: HMAC-SHA-256 under HKDF-SHA-256(contentKey)
  // over the cipher label, chunk size, file size and file name. The HMAC
  // check is WebCrypto's own verify, which compares in constant time.
  function verifyCommitment(contentKey, manifest, commitment) {
    var s = subtle();
    var data = concat([encoder.encode(COMMITMENT_CIPHER_LABEL), int64BE(manifest.chunkSize),
                       int64BE(manifest.fileSize), encoder.encode(manifest.fileName)]);
    return s.importKey("raw", contentKey, "HKDF", false, ["deriveBits"]).then(function (ikm) {
      return s.deriveBits({ name: "HKDF", hash: "SHA-256", salt: encoder.encode(COMMITMENT_SALT),
                            info: encoder.encode(COMMITMENT_INFO) }, ikm, 256);
    }).then(function (bits) {
      return s.importKey("raw", bits, { name: "HMAC", hash: "SHA-256" }, false, ["verify"]);
    }).then(function (macKey) {
      return s.verify("HMAC", macKey, commitment, data);
    });
  }

  // Runs the key exchange for `manifest`: a fresh RSA-2048 OAEP-SHA-256 key
  // pair (the private half never leaves WebCrypto), its public half posted to
  // "e2ee/init", key and nonce base unwrapped, the commitment verified.
  // Resolves the context {key (AES-GCM CryptoKey), nonceBase, fileName,
  // fileSize, chunkSize}; rejects with an E2EEError.
  function exchangeKeys(manifest, baseUrl) {
    var s = subtle();
    if (!s) return Promise.reject(new E2EEError("This browser cannot decrypt here (no WebCrypto)"));
    var keyPair;
    var contentKey;
    var nonceBase;
    return s.generateKey({ name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
                           hash: "SHA-256" }, false, ["encrypt", "decrypt"]).then(function (pair) {
      keyPair = pair;
      return s.exportKey("spki", pair.publicKey);
    }).then(function (spki) {
      return request((baseUrl || "") + "e2ee/init", { method: "POST", json: { publicKey: toPEM(spki) } });
    }).then(function (reply) {
      if (reply.status !== 200) throw new E2EEError("E2EE key exchange failed: HTTP " + reply.status);
      var r = reply.body;
      if (!r || typeof r.wrappedContentKey !== "string" || typeof r.nonceBase !== "string" ||
          typeof r.commitment !== "string") {
        throw new E2EEError("E2EE init response missing required fields");
      }
      var unwrap = function (text) {
        return s.decrypt({ name: "RSA-OAEP" }, keyPair.privateKey, base64ToBytes(text)).then(function (plain) {
          return new Uint8Array(plain);
        }, function () {
          throw new E2EEError("E2EE key exchange failed: the key could not be unwrapped");
        });
      };
      return Promise.all([unwrap(r.wrappedContentKey), unwrap(r.nonceBase), base64ToBytes(r.commitment)]);
    }).then(function (parts) {
      contentKey = parts[0];
      nonceBase = parts[1];
      if (contentKey.length !== 32) throw new E2EEError("E2EE content key must be 32 bytes");
      if (nonceBase.length !== 12) throw new E2EEError("E2EE nonce base must be 12 bytes");
      if (parts[2].length !== 32) throw new E2EEError("E2EE commitment verification failed - possible MITM attack");
      return verifyCommitment(contentKey, manifest, parts[2]);
    }).then(function (valid) {
      if (!valid) throw new E2EEError("E2EE commitment verification failed - possible MITM attack");
      return s.importKey("raw", contentKey, { name: "AES-GCM" }, false, ["decrypt"]);
    }).then(function (key) {
      contentKey.fill(0);  // only the non-extractable CryptoKey stays
      return { key: key, nonceBase: nonceBase, fileName: manifest.fileName, fileSize: manifest.fileSize,
               chunkSize: manifest.chunkSize };
    });
  }

  // Decrypts one download from its first byte. Feed it the ciphertext in any
  // pieces with receive(); call finish() at the end of the stream. Chunks wait
  // until their tags are fetched (TAG_BATCH at a time, once enough ciphertext
  // has arrived that the sender has stored every tag of the batch), then are
  // decrypted in parallel. Not for use by two downloads at once.
  function Decryptor(context, baseUrl) {
    this.ctx = context;
    this.baseUrl = baseUrl || "";
    this.nameAndSize = concat([encoder.encode(context.fileName), int64BE(context.fileSize)]);
    this.tags = {};          // chunk index -> tag bytes
    this.pending = [];       // complete chunks waiting for tag or decryption: {index, buffer, length}
    this.pendingBytes = 0;
    this.current = null;     // the chunk being filled (room for its tag at the end)
    this.filled = 0;
    this.nextIndex = 0;
    this.parts = [];         // plaintext by chunk index
    this.running = null;     // the drain in progress
    this.error = null;
  }

  Decryptor.prototype.startChunk = function () {
    this.current = new Uint8Array(this.ctx.chunkSize + TAG_LENGTH);
    this.filled = 0;
  };

  Decryptor.prototype.closeChunk = function () {
    if (this.nextIndex > 0xffffffff) throw new E2EEError("The file has more chunks than the cipher allows");
    var chunk = { index: this.nextIndex++, buffer: this.current, length: this.filled };
    this.pending.push(chunk);
    this.pendingBytes += chunk.length;
    this.current = null;
    this.filled = 0;
  };

  // Takes the next ciphertext bytes (a Uint8Array). Throws the first
  // decryption failure seen so far.
  Decryptor.prototype.receive = function (data) {
    if (this.error) throw this.error;
    var pos = 0;
    var size = this.ctx.chunkSize;
    while (pos < data.length) {
      if (!this.current) this.startChunk();
      var take = Math.min(size - this.filled, data.length - pos);
      this.current.set(data.subarray(pos, pos + take), this.filled);
      this.filled += take;
      pos += take;
      if (this.filled === size) this.closeChunk();
    }
    if (!this.running && (this.pending.length >= TAG_BATCH || this.pendingBytes >= MAX_PENDING_BYTES)) {
      this.kick(false);
    }
  };

  // Queues a drain behind the one running; the first failure is kept and
  // reported by the next receive() or finish().
  Decryptor.prototype.kick = function (all) {
    var self = this;
    var run = (this.running || Promise.resolve()).then(function () { return self.drain(all); });
    var tracked = run.then(null, function (err) {
      if (!self.error) self.error = err instanceof E2EEError ? err : new E2EEError(String((err && err.message) || err));
    }).then(function () {
      if (self.running === tracked) self.running = null;
    });
    this.running = tracked;
    return run;
  };

  Decryptor.prototype.fetchTags = function (start) {
    var self = this;
    var url = this.baseUrl + "e2ee/tags?start=" + start + "&count=" + TAG_BATCH;
    return request(url).then(function (reply) {
      if (reply.status !== 200) throw new E2EEError("Failed to fetch E2EE tags: HTTP " + reply.status);
      var tags = reply.body && reply.body.tags;
      if (!Array.isArray(tags)) throw new E2EEError("Failed to fetch E2EE tags: malformed answer");
      for (var i = 0; i < tags.length; i++) {
        var record = tags[i];
        if (!record || !isInteger(record.chunkIndex)) continue;
        if (record.chunkIndex < start || record.chunkIndex >= start + TAG_BATCH) continue;
        var tag = base64ToBytes(record.tag);
        if (tag.length !== TAG_LENGTH) throw new E2EEError("Malformed tag for chunk " + record.chunkIndex);
        self.tags[record.chunkIndex] = tag;
      }
    });
  };

  Decryptor.prototype.decryptChunk = function (chunk) {
    var self = this;
    var nonce = new Uint8Array(12);
    nonce.set(this.ctx.nonceBase.subarray(0, 8));
    new DataView(nonce.buffer).setUint32(8, chunk.index);
    var aad = new Uint8Array(this.nameAndSize.length + 4);
    aad.set(this.nameAndSize);
    new DataView(aad.buffer).setUint32(this.nameAndSize.length, chunk.index);
    var sealed = chunk.buffer.subarray(0, chunk.length + TAG_LENGTH);
    sealed.set(this.tags[chunk.index], chunk.length);
    delete this.tags[chunk.index];
    return subtle().decrypt({ name: "AES-GCM", iv: nonce, additionalData: aad, tagLength: 128 }, this.ctx.key,
                            sealed).then(function (plain) {
      self.parts[chunk.index] = new Uint8Array(plain);
    }, function () {
      throw new E2EEError("Chunk " + chunk.index + " failed its integrity check: the data was altered on the " +
                          "way or does not belong to this file");
    });
  };

  // Decrypts waiting chunks: all of them, or while the backlog is large.
  Decryptor.prototype.drain = function (all) {
    var self = this;
    function step() {
      if (self.error) throw self.error;
      if (self.pending.length === 0) return null;
      if (!all && self.pending.length < TAG_BATCH && self.pendingBytes < MAX_PENDING_BYTES) return null;
      var first = self.pending[0].index;
      var ready = self.tags[first] ? Promise.resolve() : self.fetchTags(first);
      return ready.then(function () {
        if (!self.tags[first]) throw new E2EEError("Missing tag for chunk " + first);
        var batch = [];
        while (self.pending.length && self.tags[self.pending[0].index]) {
          var chunk = self.pending.shift();
          self.pendingBytes -= chunk.length;
          batch.push(chunk);
        }
        return Promise.all(batch.map(function (c) { return self.decryptChunk(c); }));
      }).then(step);
    }
    return Promise.resolve().then(step);
  };

  // Ends the stream: the last, shorter chunk is closed and everything still
  // waiting is decrypted. Resolves the plaintext as an array of Uint8Array in
  // order; rejects with the first failure.
  Decryptor.prototype.finish = function () {
    if (this.error) return Promise.reject(this.error);
    if (this.current && this.filled > 0) this.closeChunk();
    var self = this;
    return this.kick(true).then(function () {
      if (self.error) throw self.error;
      var out = [];
      for (var i = 0; i < self.nextIndex; i++) {
        if (!self.parts[i]) throw new E2EEError("Chunk " + i + " was not decrypted");
        out.push(self.parts[i]);
      }
      return out;
    });
  };

  root.E2EE = {
    available: available,
    fetchManifest: fetchManifest,
    exchangeKeys: exchangeKeys,
    Decryptor: Decryptor,
    E2EEError: E2EEError,
    MAX_CHUNK_SIZE: MAX_CHUNK_SIZE
  };
})(typeof self !== "undefined" ? self : this);
