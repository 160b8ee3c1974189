// The download page: shows the share and downloads it in the browser.
//
// The page's <base> is the share link followed by "/", so every request is
// relative to the link ("download", "complete", "static/...").
(function () {
  "use strict";

  var app = document.getElementById("app");
  var fileName = app.dataset.fileName || "download";
  var fileSize = parseInt(app.dataset.fileSize, 10);
  var button = document.getElementById("download");
  var progress = document.getElementById("progress");
  var bar = document.getElementById("progress-bar");
  var track = progress.querySelector(".progress-track");
  var progressText = document.getElementById("progress-text");
  var message = document.getElementById("message");
  var remainingNote = document.getElementById("remaining");

  // Larger or unknown-size files go straight to the browser's own download
  // manager, which writes them to disk as they arrive; smaller ones are
  // fetched here so the page can show their progress.
  var IN_PAGE_LIMIT = 256 * 1024 * 1024;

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

  function newId() {
    if (window.crypto && window.crypto.randomUUID) return window.crypto.randomUUID();
    return String(Date.now()) + "-" + Math.random().toString(16).slice(2);
  }

  function show(text, isError) {
    message.textContent = text;
    message.className = isError ? "message error" : "message";
  }

  function setProgress(received) {
    if (fileSize > 0) {
      var percent = Math.min(100, Math.floor(received * 100 / fileSize));
      bar.style.width = percent + "%";
      track.setAttribute("aria-valuenow", String(percent));
      progressText.textContent = formatSize(received) + " / " + formatSize(fileSize) + " (" + percent + "%)";
    } else {
      progressText.textContent = formatSize(received);
    }
  }

  function acknowledge(downloadId) {
    if (!downloadId) return;
    try {
      fetch("complete", {
        method: "POST",
        headers: { "Content-Type": "application/json", "OVD-DownloadId": downloadId },
        body: JSON.stringify({ downloadId: downloadId })
      }).catch(function () {});
    } catch (e) { /* best effort */ }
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

  function navigateDownload() {
    var a = document.createElement("a");
    a.href = "download?dl=" + encodeURIComponent(newId());
    a.download = fileName;
    document.body.appendChild(a);
    a.click();
    a.remove();
    show("Your download has started.");
  }

  // Streams the file through fetch so the page can show progress, then
  // hands the bytes to the browser's download.
  function download() {
    if (!(fileSize >= 0) || fileSize > IN_PAGE_LIMIT || !window.fetch || !window.ReadableStream) {
      navigateDownload();
      return;
    }
    button.disabled = true;
    progress.hidden = false;
    show("");
    setProgress(0);
    var logical = newId();
    fetch("download?dl=" + encodeURIComponent(logical)).then(function (response) {
      if (!response.ok) {
        throw new Error(response.status === 410
          ? "This file was already downloaded and is no longer available."
          : "The sender's computer answered with an error (" + response.status + ").");
      }
      var downloadId = response.headers.get("OVD-DownloadId");
      var reader = response.body.getReader();
      var chunks = [];
      var received = 0;
      function pump() {
        return reader.read().then(function (step) {
          if (step.done) return;
          chunks.push(step.value);
          received += step.value.length;
          setProgress(received);
          return pump();
        });
      }
      return pump().then(function () {
        if (fileSize >= 0 && received !== fileSize) throw new Error("The download ended early. Please try again.");
        save(new Blob(chunks, { type: app.dataset.fileContentType || "application/octet-stream" }));
        acknowledge(downloadId);
        show("Download complete.");
      });
    }).catch(function (err) {
      show(err && err.message ? err.message : "The download failed. Please try again.", true);
    }).then(function () {
      button.disabled = false;
    });
  }

  function showRemaining(snapshot) {
    if (!remainingNote) return;
    var left = snapshot.remainingDownloads;
    if (typeof left !== "number") {
      remainingNote.hidden = true;
      return;
    }
    remainingNote.textContent = left <= 0 ? "No downloads left."
      : left === 1 ? "1 download left." : left + " downloads left.";
    remainingNote.hidden = false;
  }

  // The share's event stream opens with a snapshot of its state; the page
  // needs only that, so it closes the stream instead of holding a connection.
  function readSnapshot() {
    if (!window.EventSource) return;
    var source = new EventSource("events");
    source.addEventListener("ovd", function (e) {
      var event;
      try { event = JSON.parse(e.data); } catch (err) { return; }
      if (event.topic === "share.snapshot") {
        showRemaining(event.payload || {});
        source.close();
      }
    });
    source.onerror = function () { source.close(); };
  }

  document.getElementById("file-size").textContent = fileSize >= 0 ? formatSize(fileSize) : "Size unknown";
  readSnapshot();
  if (app.dataset.e2ee === "1") {
    // The page cannot decrypt yet: the bytes it would save are ciphertext.
    button.disabled = true;
    var link = document.baseURI.replace(/\/$/, "");
    show("This file is end-to-end encrypted. Download it with the ovd command: ovd download " + link, true);
    return;
  }
  button.addEventListener("click", download);
})();
