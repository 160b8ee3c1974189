// The download page: shows the share and downloads it in the browser.
//
// The page's <base> is the share link followed by "/", so every request is
// relative to the link ("download", "status", "checksum", "e2ee/...").
// Files up to IN_PAGE_LIMIT are fetched here: the page shows progress, hashes
// the bytes as they arrive, decrypts encrypted shares, compares the hash with
// the sender's checksum and only then hands the file to the browser. Larger
// plain files and files of unknown size go to the browser's own download
// manager: through the page's service worker (ProgressServiceWorker.js) where
// the browser allows one, so the page shows progress and a broken connection
// is resumed, otherwise by a plain link.
(function () {
  "use strict";

  var IN_PAGE_LIMIT = 256 * 1024 * 1024;
  var PROGRESS_INTERVAL_MS = 100;
  var STATUS_TIMEOUT_MS = 5000;
  // After a failed transfer the sender records its reason a moment later.
  var FAILURE_STATUS_ATTEMPTS = 4;
  var FAILURE_STATUS_DELAY_MS = 250;
  var WORKER_SCRIPT = "static/js/ProgressServiceWorker.js";
  var WORKER_CHANNEL = "ovd-download";
  var WORKER_READY_TIMEOUT_MS = 5000;
  // The worker announces a download it took over at once; without that
  // announcement the browser fetched the file by itself.
  var WORKER_START_TIMEOUT_MS = 5000;
  // The sender's test options, passed from the page's own address to its
  // download request so a test can break a transfer the page makes.
  var SENDER_TEST_OPTIONS = ["stall-after", "disconnect-after"];

  var app = document.getElementById("app");
  var data = app.dataset;
  var fileName = data.fileName || "download";
  var fileSize = parseInt(data.fileSize, 10);
  if (!(fileSize >= 0)) fileSize = -1;
  var encrypted = data.e2ee === "1";
  var pollSeconds = Math.min(60, Math.max(1, parseFloat(data.statusPollingSeconds) || 2));
  var shareLink = document.baseURI.replace(/\/$/, "");

  var el = {
    button: document.getElementById("download"),
    progress: document.getElementById("progress"),
    bar: document.getElementById("progress-bar"),
    track: document.querySelector("#progress .progress-track"),
    progressText: document.getElementById("progress-text"),
    message: document.getElementById("message"),
    detail: document.getElementById("detail"),
    command: document.getElementById("command"),
    commandText: document.getElementById("command-text"),
    copy: document.getElementById("copy-command"),
    checksum: document.getElementById("checksum"),
    remaining: document.getElementById("remaining"),
    badge: document.getElementById("e2ee-badge"),
    size: document.getElementById("file-size")
  };

  var busy = false;
  var blocked = false;
  // The share asks the visitor to verify first (RecipientAuth.js); the button
  // waits for that.
  var auth = window.RecipientAuth || { required: false, unlocked: function () { return true; },
                                       headers: function () { return {}; }, onUnlock: function () {} };
  var remainingDownloads = null;

  // ---- presentation ----

  function formatSize(bytes) {
    if (!(bytes >= 0)) return "";
    if (bytes < 1000) return bytes + " Bytes";
    var units = ["K", "M", "G", "T", "P", "E"];
    var value = bytes;
    var i = -1;
    while (value >= 1000 && i < units.length - 1) { value /= 1000; i++; }
    var decimals = bytes < 1073741824 ? 0 : bytes < 1099511627776 ? 1 : 2;
    return value.toFixed(decimals) + units[i];
  }

  function setState(state) {
    app.setAttribute("data-state", state);
  }

  // kind: "info", "success" or "error".
  function show(text, kind, detail) {
    el.message.textContent = text;
    el.message.className = "message" + (kind && kind !== "info" ? " " + kind : "");
    el.detail.textContent = detail || "";
    el.detail.hidden = !detail;
  }

  function showCommand(visible) {
    el.commandText.textContent = "ovd download " + shareLink;
    el.command.hidden = !visible;
  }

  function showChecksum(text, kind) {
    el.checksum.textContent = text || "";
    el.checksum.className = "checksum" + (kind ? " " + kind : "");
    el.checksum.hidden = !text;
  }

  function setBusy(value) {
    busy = value;
    // aria-disabled keeps the focus on the button while it runs.
    el.button.setAttribute("aria-disabled", value ? "true" : "false");
    el.button.classList.toggle("busy", value);
  }

  // Stops the page from downloading: the reason stays on screen.
  function block(text, withCommand) {
    blocked = true;
    el.button.disabled = true;
    setState("blocked");
    show(text, "warning");
    showCommand(withCommand);
  }

  var lastProgress = 0;
  function setProgress(received, started, force) {
    var now = Date.now();
    if (!force && now - lastProgress < PROGRESS_INTERVAL_MS) return;
    lastProgress = now;
    var seconds = (now - started) / 1000;
    var speed = seconds > 0.25 ? " · " + formatSize(Math.round(received / seconds)) + "/s" : "";
    var text;
    if (fileSize > 0) {
      var percent = Math.min(100, Math.floor(received * 100 / fileSize));
      el.bar.style.width = percent + "%";
      el.track.setAttribute("aria-valuenow", String(percent));
      text = formatSize(received) + " of " + formatSize(fileSize) + " · " + percent + "%";
    } else {
      el.track.removeAttribute("aria-valuenow");  // indeterminate
      text = formatSize(received) + " received";
    }
    el.track.setAttribute("aria-valuetext", text);
    el.progressText.textContent = text + speed;
  }

  function showRemaining() {
    if (typeof remainingDownloads !== "number") {
      el.remaining.hidden = true;
      return;
    }
    var left = remainingDownloads;
    el.remaining.textContent = left <= 0 ? "No downloads left."
      : left === 1 ? "1 download left." : left + " downloads left.";
    el.remaining.hidden = false;
  }

  // ---- errors ----

  // An error whose message is already written for the user. options:
  // detail (a second, smaller line), command (show the ovd command),
  // askSender (the sender may know the cause: look at its status first).
  function UserError(message, options) {
    options = options || {};
    this.name = "UserError";
    this.message = message;
    this.detail = options.detail;
    this.command = !!options.command;
    this.askSender = !!options.askSender;
  }
  UserError.prototype = Object.create(Error.prototype);

  function httpError(status) {
    if (status === 410) return new UserError("This file was already downloaded and is no longer available.");
    if (status === 404) {
      return new UserError("This share is no longer available. It may have ended after its last allowed " +
                           "download, or the sender stopped sharing.");
    }
    if (status === 401 || status === 403) {
      return new UserError("The sender's computer refused the download (HTTP " + status + ").");
    }
    return new UserError("The sender's computer answered with an error (HTTP " + status + "). Please try again.");
  }

  function withoutFinalStop(text) {
    return String(text).replace(/\.\s*$/, "");
  }

  // What the page says about a failure the page itself saw.
  function describeFailure(err, received) {
    if (err instanceof UserError) return { text: err.message, detail: err.detail, command: err.command };
    if (window.E2EE && err instanceof window.E2EE.E2EEError) {
      return { text: "The encrypted file could not be decrypted. Nothing was saved.",
               detail: withoutFinalStop(err.message) + "." };
    }
    if (received === 0) {
      return { text: "This share is no longer reachable. It may have ended after its last allowed download, " +
                     "or the sender's computer is offline." };
    }
    return { text: "The connection to the sender was lost after " + formatSize(received) + ". Please try again." };
  }

  // What the page says about an error the sender reports on "status".
  function describeSenderError(error) {
    var type = error.type;
    var kind = error.exceptionClass;
    var detail = typeof error.detail === "string" ? error.detail.slice(0, 500) : "";
    if (type === "folder_changed" || kind === "FolderChangedException") {
      // Only the file's own name: the rest of the sender's path says nothing
      // the recipient needs.
      var path = typeof error.filePath === "string" ? error.filePath.split(/[\\/]/).pop().slice(0, 255) : "";
      return { text: "The sender's folder changed during the transfer. Ask them to share it again.",
               detail: path ? "Changed: " + path : "" };
    }
    if (type === "content_changed" || kind === "ContentChangedError") {
      return { text: "The sender's file changed during the transfer. Ask them to share it again.", detail: detail };
    }
    return { text: "The sender's computer stopped the transfer. Ask them to share it again.", detail: detail };
  }

  // ---- the sender's status ----

  function fetchSenderError() {
    return window.Checksum.getJSON("status", STATUS_TIMEOUT_MS).then(function (reply) {
      var error = reply.status === 200 && reply.body ? reply.body.error : null;
      return error && typeof error === "object" ? error : null;
    }, function () { return null; });
  }

  // Polls "status" every pollSeconds while a download runs. An error that
  // was already reported before the download began belongs to an earlier
  // transfer and does not stop this one; a new one calls onError.
  function StatusMonitor(onError) {
    this.onError = onError;
    this.baseline = null;
    this.timer = null;
    this.stopped = false;
  }

  // Resolves once the baseline is known.
  StatusMonitor.prototype.start = function () {
    var self = this;
    return fetchSenderError().then(function (error) {
      self.baseline = error ? JSON.stringify(error) : null;
      self.schedule();
    });
  };

  StatusMonitor.prototype.schedule = function () {
    var self = this;
    if (this.stopped) return;
    this.timer = setTimeout(function () {
      fetchSenderError().then(function (error) {
        if (self.stopped) return;
        if (error && JSON.stringify(error) !== self.baseline) {
          self.stop();
          self.onError(error);
          return;
        }
        self.schedule();
      });
    }, pollSeconds * 1000);
  };

  StatusMonitor.prototype.stop = function () {
    this.stopped = true;
    clearTimeout(this.timer);
  };

  // After a failure: the sender's reason, if it reports one within a second.
  function senderErrorAfterFailure() {
    var attempt = 0;
    function next() {
      return fetchSenderError().then(function (error) {
        if (error || ++attempt >= FAILURE_STATUS_ATTEMPTS) return error;
        return new Promise(function (resolve) { setTimeout(resolve, FAILURE_STATUS_DELAY_MS); }).then(next);
      });
    }
    return next();
  }

  // ---- downloading ----

  function newId() {
    if (window.crypto && window.crypto.randomUUID) return window.crypto.randomUUID();
    return String(Date.now()) + "-" + Math.random().toString(16).slice(2);
  }

  // Tells the sender the file arrived, so it can count the download at once.
  function acknowledge(downloadId) {
    if (!downloadId) return Promise.resolve();
    return fetch("complete", {
      method: "POST",
      headers: { "Content-Type": "application/json", "OVD-DownloadId": downloadId },
      body: JSON.stringify({ downloadId: downloadId })
    }).then(function () {}, function () {});
  }

  function save(blob) {
    var url = URL.createObjectURL(blob);
    var a = document.createElement("a");
    a.href = url;
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  // The sender's test options found in the page's own address, as a query suffix.
  function senderTestOptions() {
    var own = new URLSearchParams(window.location.search);
    var out = "";
    SENDER_TEST_OPTIONS.forEach(function (name) {
      var value = own.get(name);
      if (value !== null && /^\d{1,15}$/.test(value)) out += "&" + name + "=" + value;
    });
    return out;
  }

  // A HEAD request before a download the browser makes, so an ended share
  // gets a message instead of a failed download in the browser's list.
  function checkAvailable() {
    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, STATUS_TIMEOUT_MS);
    return fetch("download", { method: "HEAD", cache: "no-store", signal: controller.signal }).then(function (response) {
      clearTimeout(timer);
      if (response.status === 404 || response.status === 410) throw httpError(response.status);
    }, function (err) {
      clearTimeout(timer);
      throw err;
    });
  }

  function afterCountedDownload() {
    if (typeof remainingDownloads !== "number") return;
    remainingDownloads -= 1;
    showRemaining();
    if (remainingDownloads <= 0) {
      blocked = true;
      el.button.disabled = true;
    }
  }

  // Big plain files and files of unknown size without the service worker:
  // the browser's own download through a plain link.
  function navigateDownload() {
    setBusy(true);
    show("Starting the download…");
    checkAvailable().then(function () {
      var a = document.createElement("a");
      a.href = "download?dl=" + encodeURIComponent(newId()) + senderTestOptions();
      a.download = fileName;
      document.body.appendChild(a);
      a.click();
      a.remove();
      show("Your download has started.");
      setState("started");
    }).catch(function (err) {
      var shown = describeFailure(err, 0);
      show(shown.text, "error", shown.detail);
      setState("failed");
    }).then(function () {
      setBusy(false);
    });
  }

  // ---- the service worker ----

  // Resolves true once the page's service worker is active, false where the
  // browser offers none (no secure context, no support, registration failed).
  var workerReady = Promise.resolve(false);

  function waitActive(registration) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { resolve(false); }, WORKER_READY_TIMEOUT_MS);
      function check() {
        if (registration.active && registration.active.state === "activated") {
          clearTimeout(timer);
          resolve(true);
          return true;
        }
        return false;
      }
      if (check()) return;
      [registration.installing, registration.waiting, registration.active].forEach(function (worker) {
        if (worker) worker.addEventListener("statechange", check);
      });
      registration.addEventListener("updatefound", function () {
        if (registration.installing) registration.installing.addEventListener("statechange", check);
      });
    });
  }

  function registerWorker() {
    if (!window.isSecureContext || !("serviceWorker" in navigator) || !window.BroadcastChannel ||
        !window.ReadableStream) {
      return;
    }
    // The scope is the share's base path, so the worker sees only this share's requests.
    var scope = document.baseURI;
    workerReady = navigator.serviceWorker.register(new URL(WORKER_SCRIPT, scope).href, { scope: scope })
      .then(waitActive, function () { return false; });
  }

  // Big plain files and files of unknown size through the service worker: a
  // hidden frame navigates to the download, which the worker answers; the
  // worker reports progress and the outcome on the channel.
  function workerDownload() {
    setBusy(true);
    show("Starting the download…");
    var dl = newId();
    var channel = new BroadcastChannel(WORKER_CHANNEL);
    var frame = null;
    var startTimer = null;
    var started = Date.now();
    var settled = false;
    var resuming = false;

    function settle() {
      settled = true;
      clearTimeout(startTimer);
      channel.close();
      setBusy(false);
      // The frame goes once the browser has taken the download over.
      if (frame) setTimeout(function (f) { f.remove(); }, 60000, frame);
    }

    channel.onmessage = function (e) {
      var m = e.data || {};
      if (settled || m.dl !== dl) return;
      if (m.type === "started") {
        clearTimeout(startTimer);
        setState("downloading");
        show("Downloading…");
        el.progress.hidden = false;
        el.bar.style.width = "0%";
      } else if (m.type === "progress") {
        if (m.total >= 0 && fileSize < 0) fileSize = m.total;
        if (resuming && m.bytes > 0) {
          resuming = false;
          show("Downloading…");
        }
        setProgress(m.bytes, started, false);
      } else if (m.type === "resuming") {
        resuming = true;
        show("The connection was interrupted. Resuming from " + formatSize(m.bytes) + "…");
      } else if (m.type === "done") {
        setProgress(m.bytes, started, true);
        show("Download complete.", "success");
        setState("done");
        afterCountedDownload();
        settle();
      } else if (m.type === "failed") {
        var shown = m.status ? describeFailure(httpError(m.status), m.bytes) : describeFailure(null, m.bytes);
        show(shown.text, "error", shown.detail);
        setState("failed");
        settle();
      }
    };

    checkAvailable().then(function () {
      frame = document.createElement("iframe");
      frame.hidden = true;
      frame.src = "download?dl=" + encodeURIComponent(dl) + "&sw=1" + senderTestOptions();
      document.body.appendChild(frame);
      startTimer = setTimeout(function () {
        // The worker did not take the download: the browser fetches it alone.
        if (settled) return;
        show("Your download has started.");
        setState("started");
        settle();
      }, WORKER_START_TIMEOUT_MS);
    }).catch(function (err) {
      var shown = describeFailure(err, 0);
      show(shown.text, "error", shown.detail);
      setState("failed");
      settle();
    });
  }

  // Reads the response body: every piece is hashed as it arrives, then
  // decrypted (encrypted shares) or kept. Resolves the number of bytes.
  // A failure stops the transfer.
  function readBody(response, expected, sink, started) {
    var reader = response.body.getReader();
    var received = 0;
    function pump() {
      return reader.read().then(function (step) {
        if (step.done) return received;
        received += step.value.length;
        if (expected >= 0 && received > expected) {
          throw new UserError("The sender sent more data than announced. Nothing was saved.");
        }
        if (received > IN_PAGE_LIMIT) {
          throw new UserError("This file is too big to download in the browser (the limit is 256 MiB). " +
                              "Download it with the ovd command:", { command: true });
        }
        sink(step.value);
        setProgress(received, started, false);
        return pump();
      });
    }
    return pump().then(null, function (err) {
      reader.cancel().catch(function () {});
      throw err;
    });
  }

  function inPageDownload() {
    setBusy(true);
    setState("downloading");
    el.progress.hidden = false;
    el.bar.style.width = "0%";
    showChecksum("");
    showCommand(false);
    show(encrypted ? "Setting up end-to-end decryption…" : "Downloading…");

    var controller = new AbortController();
    var senderError = null;
    var monitor = new StatusMonitor(function (error) {
      senderError = error;
      controller.abort();
    });
    var hash = new window.Checksum.Blake2b();
    var chunks = [];
    var decryptor = null;
    var received = 0;
    var expected = fileSize;
    var downloadId = null;
    var started = Date.now();

    var setup = encrypted ? window.E2EE.fetchManifest().then(function (manifest) {
      if (!manifest) throw new UserError("The sender no longer offers this file encrypted. Reload the page.");
      return window.E2EE.exchangeKeys(manifest);
    }) : Promise.resolve(null);

    Promise.all([setup, monitor.start()]).then(function (ready) {
      var context = ready[0];
      if (context) {
        decryptor = new window.E2EE.Decryptor(context);
        expected = context.fileSize;
        show("Downloading and decrypting…");
      }
      started = Date.now();
      setProgress(0, started, true);
      // The verified credentials travel with the request as well as in the
      // cookie, which a browser drops on plain http.
      return fetch("download?dl=" + encodeURIComponent(newId()),
                   { cache: "no-store", signal: controller.signal, headers: auth.headers() });
    }).then(function (response) {
      if (!response.ok) throw httpError(response.status);
      downloadId = response.headers.get("OVD-DownloadId");
      return readBody(response, expected, function (piece) {
        received += piece.length;
        hash.update(piece);
        if (decryptor) decryptor.receive(piece);
        else chunks.push(piece);
      }, started);
    }).then(function () {
      monitor.stop();
      setProgress(received, started, true);
      if (expected >= 0 && received !== expected) {
        throw new UserError("The download ended early after " + formatSize(received) + ". Please try again.",
                            { askSender: true });
      }
      setState("verifying");
      show(decryptor ? "Decrypting and verifying…" : "Verifying…");
      return Promise.all([
        window.Checksum.verify(hash.hexDigest(), received, { transport: "http" }),
        decryptor ? decryptor.finish() : chunks
      ]);
    }).then(function (results) {
      var verification = results[0];
      var parts = results[1];
      if (verification.outcome === "failed") {
        throw new UserError("The file you received does not match what the sender sent, so it was not saved. " +
                            "Please try again.", { detail: verification.message });
      }
      var plainLength = 0;
      for (var i = 0; i < parts.length; i++) plainLength += parts[i].length;
      if (plainLength !== received) throw new UserError("The decrypted file has the wrong length. Nothing was saved.");
      save(new Blob(parts, { type: data.fileContentType || "application/octet-stream" }));
      chunks = parts = decryptor = null;
      if (verification.outcome === "verified") showChecksum("Checksum verified", "ok");
      else showChecksum("Checksum not checked: " + verification.message.charAt(0).toLowerCase() +
                        verification.message.slice(1), "muted");
      show("Download complete.", "success");
      setState("done");
      afterCountedDownload();
      return acknowledge(downloadId);
    }).catch(function (err) {
      monitor.stop();
      chunks = [];
      var askSender = !(err instanceof UserError) || err.askSender;
      var known = senderError ? Promise.resolve(senderError) : askSender ? senderErrorAfterFailure() : null;
      return Promise.resolve(known).then(function (error) {
        var shown = error ? describeSenderError(error) : describeFailure(err, received);
        show(shown.text, "error", shown.detail);
        showCommand(!!shown.command);
        setState("failed");
      });
    }).then(function () {
      setBusy(false);
    });
  }

  function onDownload() {
    if (busy || blocked || !auth.unlocked()) return;
    var inPage = encrypted ||
      (fileSize >= 0 && fileSize <= IN_PAGE_LIMIT && window.fetch && window.ReadableStream);
    if (inPage) {
      inPageDownload();
      return;
    }
    // The browser's own download carries only the cookie, and a browser keeps
    // that (Secure) cookie only on a secure page.
    if (auth.required && !window.isSecureContext) {
      show("This file is too big to download in the browser from a page without https once the sender asks " +
           "for verification. Open the link with https, or download it with the ovd command:", "error");
      showCommand(true);
      setState("failed");
      return;
    }
    setBusy(true);
    workerReady.then(function (ready) {
      setBusy(false);
      if (ready) workerDownload();
      else navigateDownload();
    });
  }

  // ---- start-up ----

  // The share's event stream opens with a snapshot of its state; the page
  // needs only that, so it closes the stream instead of holding a connection.
  function readSnapshot() {
    if (!window.EventSource) return;
    var source = new EventSource("events");
    source.addEventListener("ovd", function (e) {
      var event;
      try { event = JSON.parse(e.data); } catch (err) { return; }
      if (event.topic !== "share.snapshot") return;
      source.close();
      var left = (event.payload || {}).remainingDownloads;
      remainingDownloads = typeof left === "number" ? left : null;
      showRemaining();
      app.setAttribute("data-snapshot", "received");
    });
    source.onerror = function () {
      source.close();
      app.setAttribute("data-snapshot", "unavailable");
    };
  }

  function copyCommand() {
    var text = el.commandText.textContent;
    var done = function () {
      el.copy.textContent = "Copied";
      setTimeout(function () { el.copy.textContent = "Copy"; }, 2000);
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, selectCommand);
    } else {
      selectCommand();
    }
  }

  // Without clipboard access the command is selected for the user to copy.
  function selectCommand() {
    var range = document.createRange();
    range.selectNodeContents(el.commandText);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  el.size.textContent = fileSize >= 0 ? formatSize(fileSize) : "Size unknown";
  el.badge.hidden = !encrypted;
  el.copy.addEventListener("click", copyCommand);
  el.button.addEventListener("click", onDownload);
  window.addEventListener("beforeunload", function (e) {
    if (!busy) return;
    e.preventDefault();
    e.returnValue = "";
  });
  setState("ready");
  readSnapshot();
  if (!auth.unlocked()) {
    el.button.disabled = true;
    auth.onUnlock(function () {
      if (!blocked) el.button.disabled = false;
    });
  }

  if (encrypted && !(window.E2EE && window.E2EE.available())) {
    block("This file is end-to-end encrypted, and this browser can decrypt it only on a secure (https) page. " +
          "Open the link with https, or download it with the ovd command:", true);
  } else if (encrypted && fileSize > IN_PAGE_LIMIT) {
    block("This encrypted file is too big to decrypt in the browser (the limit is 256 MiB). " +
          "Download it with the ovd command:", true);
  } else if (encrypted) {
    document.getElementById("e2ee-badge-text").textContent = "End-to-end encrypted · decrypted in your browser";
  } else if (!(fileSize >= 0 && fileSize <= IN_PAGE_LIMIT)) {
    registerWorker();
  }
})();
