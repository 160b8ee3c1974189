// The share page's service worker: streams big plain downloads to the
// browser's download manager while reporting progress to the page, and
// resumes a download whose connection breaks.
//
// The page navigates a hidden frame to "download?dl=<id>&sw=1". The worker
// answers that navigation itself: it fetches "download?dl=<id>" (without
// "sw"), passes the body through to the browser's download and counts the
// bytes. When the connection breaks it asks again from the first missing
// byte ("Range: bytes=<received>-") under the same logical download id, so
// the sender counts one download and the browser sees one unbroken file.
// At the end it acknowledges the download with POST "complete".
//
// Messages to the page go over the BroadcastChannel "ovd-download", each
// with the logical id `dl`:
//   {type: "started", dl}
//   {type: "progress", dl, bytes, total}        total is -1 when unknown
//   {type: "resuming", dl, bytes, attempt}
//   {type: "done", dl, bytes, total}
//   {type: "failed", dl, bytes, total, status}  status: the HTTP status of a
//                                               refused request, else 0
"use strict";

var CHANNEL_NAME = "ovd-download";
var PROGRESS_INTERVAL_MS = 200;
// Waits before each new request after a break; its length is the number of
// attempts per break.
var RESUME_DELAYS_MS = [250, 1000, 2000, 4000];
// Headers of the sender's answer that the browser's download needs.
var PASSED_HEADERS = ["Content-Type", "Content-Disposition", "Content-Length"];

var channel = typeof BroadcastChannel === "function" ? new BroadcastChannel(CHANNEL_NAME) : null;

function post(message) {
  if (channel) channel.postMessage(message);
}

self.addEventListener("install", function (event) {
  event.waitUntil(self.skipWaiting());
});

self.addEventListener("activate", function (event) {
  event.waitUntil(self.clients.claim());
});

// A broken stream or an unexpected answer; `retry` tells whether asking
// again may help.
function TransferError(message, retry, status) {
  this.name = "TransferError";
  this.message = message;
  this.retry = retry;
  this.status = status || 0;
}
TransferError.prototype = Object.create(Error.prototype);

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// "bytes START-END/TOTAL" → {start, total}; total is -1 for "*". Null when
// the header is absent or malformed.
function parseContentRange(value) {
  var m = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec((value || "").trim());
  if (!m) return null;
  return { start: Number(m[1]), total: m[3] === "*" ? -1 : Number(m[3]) };
}

// Checks that a resumed answer starts exactly at `received` (and belongs to
// content of the same size): anything else would corrupt the saved file.
function checkResumed(response, received, total) {
  if (response.status !== 206) {
    throw new TransferError("the sender answered a resume with HTTP " + response.status, false,
                            response.status);
  }
  var range = parseContentRange(response.headers.get("Content-Range"));
  if (range) {
    if (range.start !== received) {
      throw new TransferError("the sender resumed at byte " + range.start + " instead of " + received, false);
    }
    if (total >= 0 && range.total >= 0 && range.total !== total) {
      throw new TransferError("the content's size changed from " + total + " to " + range.total, false);
    }
    return;
  }
  // Content of unknown size has no Content-Range; the sender names the
  // offset it resumed from instead.
  var start = response.headers.get("OVD-Resume-Start");
  if (start === null || !/^\d+$/.test(start) || Number(start) !== received) {
    throw new TransferError("the sender's resumed answer does not say where it starts", false);
  }
}

function downloadId(response) {
  return response.headers.get("OVD-DownloadId");
}

function acknowledge(completeUrl, id) {
  if (!id) return Promise.resolve();
  return fetch(completeUrl, {
    method: "POST",
    headers: { "Content-Type": "application/json", "OVD-DownloadId": id },
    body: JSON.stringify({ downloadId: id }),
    cache: "no-store"
  }).then(function () {}, function () {});
}

// Answers the page's navigation to "download?...&sw=1".
function streamDownload(event, navigationUrl, dl) {
  var upstream = new URL(navigationUrl.href);
  upstream.searchParams.delete("sw");
  var completeUrl = new URL("complete", upstream).href;
  var received = 0;
  var total = -1;
  var lastId = null;
  var reader = null;
  var lastProgress = 0;
  var finished;
  var lifetime = new Promise(function (resolve) { finished = resolve; });
  // The worker stays alive until the body has been passed on.
  event.waitUntil(lifetime);

  post({ type: "started", dl: dl });

  function progress(force) {
    var now = Date.now();
    if (!force && now - lastProgress < PROGRESS_INTERVAL_MS) return;
    lastProgress = now;
    post({ type: "progress", dl: dl, bytes: received, total: total });
  }

  function fail(err) {
    post({ type: "failed", dl: dl, bytes: received, total: total, status: err.status || 0,
           reason: String(err.message || err) });
    finished();
  }

  // A new request from the first missing byte, with a few attempts.
  function resume(attempt) {
    if (attempt >= RESUME_DELAYS_MS.length) {
      return Promise.reject(new TransferError("the connection broke and could not be resumed", false));
    }
    post({ type: "resuming", dl: dl, bytes: received, attempt: attempt + 1 });
    return sleep(RESUME_DELAYS_MS[attempt]).then(function () {
      return fetch(upstream.href, { headers: { Range: "bytes=" + received + "-" }, cache: "no-store" });
    }).then(function (response) {
      try {
        checkResumed(response, received, total);
      } catch (err) {
        if (response.body) response.body.cancel().catch(function () {});
        throw err;
      }
      lastId = downloadId(response) || lastId;
      reader = response.body.getReader();
    }, function () {
      // The sender is not reachable (yet): try again after a longer wait.
      return resume(attempt + 1);
    });
  }

  // Reads the next piece, resuming through breaks; resolves null at the end.
  function nextPiece() {
    return reader.read().then(function (step) {
      if (step.done) {
        if (total >= 0 && received < total) throw new TransferError("the answer ended early", true);
        return null;
      }
      return step.value;
    }, function (err) {
      throw new TransferError(String(err && err.message || err), true);
    }).catch(function (err) {
      if (!(err instanceof TransferError) || !err.retry) throw err;
      return resume(0).then(nextPiece);
    });
  }

  return fetch(upstream.href, { cache: "no-store" }).then(function (response) {
    if (response.status !== 200) {
      fail(new TransferError("HTTP " + response.status, false, response.status));
      return response;
    }
    var length = response.headers.get("Content-Length");
    if (length !== null && /^\d+$/.test(length)) total = Number(length);
    lastId = downloadId(response);
    reader = response.body.getReader();
    var headers = new Headers();
    PASSED_HEADERS.forEach(function (name) {
      var value = response.headers.get(name);
      if (value !== null && (name !== "Content-Length" || total >= 0)) headers.set(name, value);
    });
    progress(true);
    var body = new ReadableStream({
      pull: function (controller) {
        return nextPiece().then(function (piece) {
          if (piece === null) {
            controller.close();
            progress(true);
            return acknowledge(completeUrl, lastId).then(function () {
              post({ type: "done", dl: dl, bytes: received, total: total });
              finished();
            });
          }
          if (total >= 0 && received + piece.length > total) {
            throw new TransferError("the sender sent more data than announced", false);
          }
          received += piece.length;
          controller.enqueue(piece);
          progress(false);
        }).catch(function (err) {
          controller.error(err);
          fail(err);
        });
      },
      cancel: function () {
        // The user cancelled the download in the browser.
        if (reader) reader.cancel().catch(function () {});
        fail(new TransferError("the download was cancelled", false));
      }
    });
    return new Response(body, { status: 200, headers: headers });
  }, function (err) {
    fail(new TransferError(String(err && err.message || err), false));
    return Response.error();
  });
}

self.addEventListener("fetch", function (event) {
  var request = event.request;
  if (request.method !== "GET") return;
  var url = new URL(request.url);
  if (url.origin !== self.location.origin) return;
  if (url.searchParams.get("sw") !== "1") return;
  var dl = url.searchParams.get("dl");
  var scope = new URL(self.registration.scope);
  if (!dl || url.pathname !== scope.pathname + "download") return;
  event.respondWith(streamDownload(event, url, dl));
});
