// Recipient verification on the download page: a share may ask for a
// 6-digit pickup code, a proof that the visitor holds a private key, both, or
// a one-time code e-mailed to one of the addresses the sender allowed.
//
// The form checks each factor on its own with POST "auth" {"verify": "code"}
// and {"verify": "proof"} for immediate feedback, then exchanges both with
// POST "auth" {} for a short-lived download-session cookie. The cookie is
// marked Secure, which browsers drop on plain http away from loopback, so the
// page also keeps the verified credentials in memory and sends them as
// X-OVD-Pickup / X-OVD-Proof headers on its own requests (headers()).
//
// The e-mailed code: the visitor picks the address (when the sender allowed
// several) and asks for a code with POST "email/request"; the share relays
// the request to the code service, which binds the code to the address and
// to the share link the page names. The code is then exchanged like the
// pickup code, with X-OVD-EmailOTP / X-OVD-EmailAddress / X-OVD-EmailLink.
//
// The key proof: the page lists challenges the share issued for this visit,
// each encrypted with RSA-OAEP (SHA-256) under one recipient's public key.
// The visitor's PKCS#8 private key (PEM "PRIVATE KEY") is imported with
// WebCrypto and tried on each challenge. A challenge names the link it was
// made for ("ovd1", the SHA-256 of origin + "/" + uid, a nonce): the proof is
// the base64 of the first one that decrypts and names this page's own link.
// A challenge naming another link is never answered, since a page relaying
// another share's challenges could replay the answer there. The key never
// leaves the page.
(function () {
  "use strict";

  var CODE_PATTERN = /^[0-9]{6}$/;
  // Key files of ovd are a few KiB; anything far bigger is not one.
  var MAX_KEY_FILE_BYTES = 64 * 1024;
  // Server answers are short plain texts; a longer one is cut.
  var MAX_MESSAGE_CHARS = 300;
  var REQUEST_TIMEOUT_MS = 15000;

  var app = document.getElementById("app");
  var form = document.getElementById("auth");
  var pickupRequired = !!(app && app.dataset.pickupRequired === "1");
  var pubkeyRequired = !!(app && app.dataset.pubkeyRequired === "1");
  var challenges = app ? (app.dataset.pubkeyChallenges || "").split(/\s+/).filter(Boolean) : [];
  var emailRequired = !!(app && app.dataset.emailRequired === "true");
  var recipientEmails = app ? (app.dataset.recipientEmails || "").split(/\s+/).filter(Boolean) : [];
  var required = pickupRequired || pubkeyRequired || emailRequired;
  var uid = app ? app.dataset.uid || "" : "";
  // A challenge: the tag "ovd1", the SHA-256 of the share's link, 16 random bytes.
  var CHALLENGE_TAG = [0x6f, 0x76, 0x64, 0x31];
  var CHALLENGE_SIZE = 52;
  var LINK_MISMATCH = "This page is not at the link the sender shared, so your key was not used. " +
                      "Open the exact link the sender gave you.";
  // The share link without query or fragment (the page's base is the link
  // followed by "/"). The code service binds each code to it, so the request
  // and every check name the same link.
  var shareLink = document.baseURI.replace(/[?#].*$/, "").replace(/\/+$/, "");
  // JSON error answers of the code service are short; anything longer is cut
  // before parsing.
  var MAX_REPLY_CHARS = 4096;
  var SEND_FAILED = "Could not send the code. Try again later.";
  var SEND_LIMITED = "Too many code requests. Try again later.";
  var LOCKED_OUT = "Too many failed attempts. Try again in 5 minutes.";
  // The share's answer to a code the service did not accept; the page says it
  // in the visitor's words.
  var SERVER_CODE_REFUSED = "Invalid or expired email OTP.";

  // The verified credentials, kept once the final exchange succeeded.
  var credentials = null;
  var listeners = [];

  function base64ToBytes(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function bytesToBase64(bytes) {
    var binary = "";
    for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return btoa(binary);
  }

  // An error whose message is written for the visitor.
  function AuthError(message) {
    this.name = "AuthError";
    this.message = message;
  }
  AuthError.prototype = Object.create(Error.prototype);

  function keyProofAvailable() {
    return !!(window.isSecureContext && window.crypto && window.crypto.subtle);
  }

  // The DER bytes of the first "PRIVATE KEY" block of a PEM text.
  function pemToPkcs8(text) {
    var match = /-----BEGIN PRIVATE KEY-----([A-Za-z0-9+\/=\s]+)-----END PRIVATE KEY-----/.exec(text);
    if (!match) {
      if (/-----BEGIN (RSA |ENCRYPTED )?PRIVATE KEY-----/.test(text)) {
        throw new AuthError("This key file has a format the page cannot read. Use the .ovdkey file made by " +
                            "\"ovd keygen\".");
      }
      throw new AuthError("This file is not a private key. Choose your .ovdkey file.");
    }
    try {
      return base64ToBytes(match[1].replace(/\s+/g, ""));
    } catch (e) {
      throw new AuthError("This key file is damaged. Choose your .ovdkey file.");
    }
  }

  function readKeyFile(file) {
    if (!file) return Promise.reject(new AuthError("Choose your private key file (.ovdkey)."));
    if (file.size > MAX_KEY_FILE_BYTES) {
      return Promise.reject(new AuthError("This file is too big to be a private key. Choose your .ovdkey file."));
    }
    return file.text();
  }

  // The SHA-256 of this page's share link as the share binds challenges to it.
  function linkDigest() {
    var link = new TextEncoder().encode(window.location.origin + "/" + uid);
    return window.crypto.subtle.digest("SHA-256", link).then(function (digest) { return new Uint8Array(digest); });
  }

  // Whether a decrypted challenge is bound to the link with this digest.
  function boundTo(plain, digest) {
    if (plain.length !== CHALLENGE_SIZE) return false;
    for (var i = 0; i < CHALLENGE_TAG.length; i++) {
      if (plain[i] !== CHALLENGE_TAG[i]) return false;
    }
    for (var j = 0; j < digest.length; j++) {
      if (plain[CHALLENGE_TAG.length + j] !== digest[j]) return false;
    }
    return true;
  }

  // Resolves the base64 proof: the first challenge the key decrypts that is
  // bound to this page's link.
  function proveKey(file) {
    if (!keyProofAvailable()) {
      return Promise.reject(new AuthError("This browser can use your key only on a secure (https) page. Open " +
                                          "the link with https, or download with the ovd command."));
    }
    return readKeyFile(file).then(function (text) {
      var der = pemToPkcs8(text);
      return window.crypto.subtle.importKey("pkcs8", der, { name: "RSA-OAEP", hash: "SHA-256" }, false,
                                            ["decrypt"]).catch(function () {
        throw new AuthError("This key file could not be read as an RSA private key.");
      });
    }).then(function (key) {
      return linkDigest().then(function (digest) {
        var i = 0;
        var boundElsewhere = false;
        function next() {
          if (i >= challenges.length) {
            return Promise.reject(new AuthError(boundElsewhere ? LINK_MISMATCH
                                                : "This key is not one the sender chose for this file."));
          }
          var ciphertext;
          try {
            ciphertext = base64ToBytes(challenges[i++]);
          } catch (e) {
            return next();
          }
          return window.crypto.subtle.decrypt({ name: "RSA-OAEP" }, key, ciphertext).then(function (plain) {
            var bytes = new Uint8Array(plain);
            if (boundTo(bytes, digest)) return bytesToBase64(bytes);
            boundElsewhere = true;
            return next();
          }, next);
        }
        return next();
      });
    });
  }

  function cut(text, limit) {
    return String(text || "").trim().slice(0, limit);
  }

  // POSTs a JSON body; resolves {status, text} for any answer, rejects with
  // an AuthError when the sender cannot be reached.
  function post(path, body, headers) {
    var controller = typeof AbortController === "function" ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, REQUEST_TIMEOUT_MS) : null;
    var all = { "Content-Type": "application/json" };
    Object.keys(headers || {}).forEach(function (name) { all[name] = headers[name]; });
    return fetch(path, {
      method: "POST", cache: "no-store", credentials: "same-origin", headers: all, body: JSON.stringify(body),
      signal: controller ? controller.signal : undefined
    }).then(function (response) {
      return response.text().then(function (text) { return text; }, function () { return ""; }).then(function (text) {
        clearTimeout(timer);
        return { status: response.status, text: cut(text, MAX_REPLY_CHARS) };
      });
    }, function () {
      clearTimeout(timer);
      throw new AuthError("The sender's computer cannot be reached. Please try again.");
    });
  }

  // POST "auth": resolves on 204, rejects with the server's text otherwise.
  // describe401 may put a refusal in other words.
  function exchange(body, headers, describe401) {
    return post("auth", body, headers).then(function (reply) {
      if (reply.status === 204 || reply.status === 200) return;
      var text = cut(reply.text, MAX_MESSAGE_CHARS);
      if (reply.status === 429) throw new AuthError(text || LOCKED_OUT);
      if (reply.status === 401 && describe401) throw new AuthError(describe401(text));
      if (reply.status === 401 && text) throw new AuthError(text);
      throw new AuthError("The sender's computer refused the check (HTTP " + reply.status + "). " +
                          "Please try again.");
    });
  }

  // What the page says when a code request is not answered with 200.
  function describeSendFailure(reply) {
    if (reply.status === 429) return SEND_LIMITED;
    if (reply.status === 400 || reply.status === 403) {
      var text = reply.text;
      try {
        var parsed = JSON.parse(reply.text);
        if (parsed && typeof parsed.error === "string") text = parsed.error;
        else if (parsed && typeof parsed.message === "string") text = parsed.message;
      } catch (e) {
        // A plain-text answer is shown as it is.
      }
      text = cut(text, MAX_MESSAGE_CHARS);
      if (text) return text;
    }
    return SEND_FAILED;
  }

  // ---- the form ----

  var el = form ? {
    code: document.getElementById("pickup-code"),
    key: document.getElementById("key-file"),
    address: document.getElementById("email-address"),
    addressText: document.getElementById("email-address-text"),
    send: document.getElementById("send-code"),
    emailCodeField: document.getElementById("email-code-field"),
    emailCode: document.getElementById("email-code"),
    submit: document.getElementById("unlock"),
    message: document.getElementById("auth-message")
  } : null;

  function setAuthState(state) {
    app.setAttribute("data-auth", state);
  }

  function showMessage(text, kind) {
    el.message.textContent = text || "";
    el.message.className = "auth-message" + (kind ? " " + kind : "");
    el.message.hidden = !text;
  }

  function markInvalid(input, invalid) {
    if (input) input.setAttribute("aria-invalid", invalid ? "true" : "false");
  }

  function onSubmit(e) {
    e.preventDefault();
    if (credentials || el.submit.disabled) return;
    var headers = {};
    var code = pickupRequired ? el.code.value.replace(/\s+/g, "") : null;
    markInvalid(el.code, false);
    markInvalid(el.key, false);
    if (pickupRequired && !CODE_PATTERN.test(code)) {
      markInvalid(el.code, true);
      showMessage("Enter the 6-digit pickup code the sender gave you.", "error");
      setAuthState("failed");
      el.code.focus();
      return;
    }
    el.submit.disabled = true;
    setAuthState("checking");
    showMessage("Checking…");
    var step = Promise.resolve();
    if (pickupRequired) {
      headers["X-OVD-Pickup"] = code;
      step = step.then(function () {
        return exchange({ verify: "code" }, { "X-OVD-Pickup": code }).catch(function (err) {
          markInvalid(el.code, true);
          throw err;
        });
      });
    }
    if (pubkeyRequired) {
      step = step.then(function () {
        return proveKey(el.key.files && el.key.files[0]).then(function (proof) {
          headers["X-OVD-Proof"] = proof;
          return exchange({ verify: "proof" }, { "X-OVD-Proof": proof });
        }).catch(function (err) {
          markInvalid(el.key, true);
          throw err;
        });
      });
    }
    step.then(function () {
      return exchange({}, headers);
    }).then(function () {
      credentials = headers;
      showMessage(pickupRequired && pubkeyRequired ? "Code and key accepted. You can download the file now."
                  : pickupRequired ? "Code accepted. You can download the file now."
                  : "Key accepted. You can download the file now.", "success");
      if (el.code) el.code.disabled = true;
      if (el.key) el.key.disabled = true;
      setAuthState("unlocked");
      listeners.forEach(function (listener) { listener(); });
    }).catch(function (err) {
      var text = err instanceof AuthError ? err.message : "The check failed. Please try again.";
      showMessage(text, "error");
      setAuthState("failed");
      el.submit.disabled = false;
    });
  }

  // ---- the e-mailed code ----

  // The address the last code went to; the check names the same one.
  var sentTo = null;
  var sending = false;

  function chosenAddress() {
    if (recipientEmails.length > 1) return el.address.value;
    return recipientEmails[0] || "";
  }

  function onSendCode() {
    if (credentials || sending) return;
    var address = chosenAddress();
    if (!address) return;
    sending = true;
    el.send.disabled = true;
    setAuthState("sending");
    showMessage("Sending the code…");
    post("email/request", { email: address, link: shareLink, language: navigator.language || "" })
      .then(function (reply) {
        if (reply.status !== 200) throw new AuthError(describeSendFailure(reply));
        sentTo = address;
        showMessage("We sent a 6-digit code to " + address + ".", "info");
        el.send.textContent = "Send again";
        el.send.classList.add("resend");
        el.emailCodeField.hidden = false;
        el.submit.hidden = false;
        el.emailCode.value = "";
        markInvalid(el.emailCode, false);
        setAuthState("sent");
        el.emailCode.focus();
      }).catch(function (err) {
        showMessage(err instanceof AuthError ? err.message : SEND_FAILED, "error");
        setAuthState("failed");
      }).then(function () {
        sending = false;
        el.send.disabled = !!credentials;
      });
  }

  // Another address needs its own code: back to the first step.
  function onAddressChange() {
    if (credentials || sentTo === null || el.address.value === sentTo) return;
    sentTo = null;
    el.send.textContent = "Send code";
    el.send.classList.remove("resend");
    el.emailCodeField.hidden = true;
    el.submit.hidden = true;
    showMessage("");
    setAuthState("locked");
  }

  function onVerifyEmailCode(e) {
    e.preventDefault();
    if (credentials || el.submit.disabled || sentTo === null) return;
    var code = el.emailCode.value.replace(/\s+/g, "");
    markInvalid(el.emailCode, false);
    // Every wrong code counts towards a lock-out: a typing slip is caught here.
    if (!CODE_PATTERN.test(code)) {
      markInvalid(el.emailCode, true);
      showMessage("Enter the 6-digit code from the e-mail.", "error");
      setAuthState("failed");
      el.emailCode.focus();
      return;
    }
    var headers = { "X-OVD-EmailOTP": code, "X-OVD-EmailAddress": sentTo, "X-OVD-EmailLink": shareLink };
    el.submit.disabled = true;
    // A new code would replace the one being checked.
    el.send.disabled = true;
    setAuthState("checking");
    showMessage("Checking…");
    exchange({}, headers, function (text) {
      // A refusal other than the code's own (a download already claimed in
      // another browser) is the share's own words.
      return !text || text === SERVER_CODE_REFUSED ? "Invalid or expired code." : text;
    }).then(function () {
      credentials = headers;
      showMessage("Code accepted. You can download the file now.", "success");
      el.emailCode.disabled = true;
      if (el.address) el.address.disabled = true;
      el.send.hidden = true;
      setAuthState("unlocked");
      listeners.forEach(function (listener) { listener(); });
    }).catch(function (err) {
      markInvalid(el.emailCode, true);
      showMessage(err instanceof AuthError ? err.message : "The check failed. Please try again.", "error");
      setAuthState("failed");
      el.submit.disabled = false;
      el.send.disabled = false;
    });
  }

  function setUpEmailForm() {
    if (!el.send || !el.emailCode) return;
    form.addEventListener("submit", onVerifyEmailCode);
    el.submit.textContent = "Verify";
    el.submit.hidden = true;
    if (recipientEmails.length > 1) {
      recipientEmails.forEach(function (address) {
        var option = document.createElement("option");
        option.value = address;
        option.textContent = address;
        el.address.appendChild(option);
      });
      el.address.hidden = false;
      el.address.addEventListener("change", onAddressChange);
    } else {
      el.addressText.textContent = recipientEmails[0] || "";
    }
    el.addressText.hidden = recipientEmails.length !== 1;
    el.send.addEventListener("click", onSendCode);
    if (!recipientEmails.length) {
      el.send.disabled = true;
      showMessage("The sender named no address to send the code to. Ask them to share the file again.",
                  "error");
    }
  }

  if (form && (pickupRequired || pubkeyRequired)) {
    form.addEventListener("submit", onSubmit);
    form.hidden = false;
    setAuthState("locked");
    if (pubkeyRequired && !keyProofAvailable()) {
      showMessage("This browser can use your key only on a secure (https) page. Open the link with https, " +
                  "or download with the ovd command.", "error");
    }
  } else if (form && emailRequired) {
    setUpEmailForm();
    form.hidden = false;
    setAuthState("locked");
  }

  window.RecipientAuth = {
    // Whether the share asks for verification this page can give.
    required: required,
    // Whether the visitor passed it (always true when nothing is asked).
    unlocked: function () { return !required || credentials !== null; },
    // The verification headers for the page's own guarded requests (empty
    // before the exchange succeeded or when nothing is asked).
    headers: function () {
      var out = {};
      if (credentials) Object.keys(credentials).forEach(function (name) { out[name] = credentials[name]; });
      return out;
    },
    // Calls listener once the visitor is verified.
    onUnlock: function (listener) { listeners.push(listener); }
  };
})();
