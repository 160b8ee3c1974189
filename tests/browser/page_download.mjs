// Opens share links in Debian's Chromium (headless, a new empty profile per
// visit), reads what the download page shows, presses its download button
// and saves what the browser downloads. One browser serves every visit of a
// plan, since each launch costs seconds.
//
//   node page_download.mjs PLAN_JSON
//
// PLAN_JSON: {"visits": [visit, ...]}; each visit is an object with
//   link         the share link to open (required)
//   click        press the download button and wait until the page settles
//   save         with click: a browser download is expected; saved to this path
//   blake2b      [lengths]: hash (i * 7 + 3) mod 256 patterns with the page's
//                Checksum.js, whole and fed in uneven pieces
//   tamper       "tag": flip a bit of the first tag the page fetches;
//                "checksum": answer "checksum" with a wrong digest;
//                "emailAddress": the page's first code request names an
//                address the sender did not allow
//   stallAfter   the page's "download" request asks the sender to stop
//                sending after this many bytes (the sender's test option)
//   secondTab    with click: open a second tab on the link first; after the
//                first download, wait until the share is gone, then press the
//                second tab's button and report what it shows
//   screenshots  [{width, height, path}] taken at the end of the visit
//   unlock       [{pickup, keyFile}]: fill the recipient-verification form
//                (keyFile goes to the key picker) and press Unlock, once per
//                entry, before anything else; each attempt reports the form's
//                state and message in "unlock" of the findings. For an
//                e-mailed code an entry is {address, send: true} (pick the
//                address when the page offers a choice, press "Send code") or
//                {code} / {outbox, email, wrong} (type a code, or the last
//                code the outbox file holds for that address and the visit's
//                link, or a different one with wrong, and press Verify)
//   dropCookies  after unlock: forget the download-session cookie, as a
//                browser does on plain http, so only the page's own
//                credential headers can open the content
// With click, a visit also reports what the progress text showed while the
// page downloaded (progressTexts) and the status of the acknowledgement that
// the page or its service worker sent (acknowledged).
// PLAN_JSON may also hold
//   resumeChecks [{status, headers, received, total}]: answers to a resume
//                request, judged by the service worker's own check (run in a
//                sandbox of its script); each gives null (accepted) or the
//                reason it was refused, in "resumeChecks" of the output.
// Prints one JSON line: {"visits": [findings, ...]}.
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { chromium } from "playwright-core";

const plan = JSON.parse(process.argv[2] || "null");
if (!plan || !Array.isArray(plan.visits)) {
  console.error("usage: node page_download.mjs PLAN_JSON");
  process.exit(2);
}

// "ovd-share.test" reaches the local share under a name that is not a
// loopback address, so the page is not a secure context there. Every other
// name fails to resolve: nothing leaves the machine.
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP ovd-share.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
});

const SETTLED = '#app[data-state="done"], #app[data-state="failed"], #app[data-state="started"], ' +
                '#app[data-state="blocked"]';

async function textOf(page, selector) {
  const locator = page.locator(selector);
  return (await locator.isVisible()) ? (await locator.textContent()).trim() : null;
}

// What the page shows now.
async function readPage(page) {
  return {
    title: await page.title(),
    fileName: await textOf(page, "#file-name"),
    fileSize: await textOf(page, "#file-size"),
    badge: await textOf(page, "#e2ee-badge"),
    remaining: await textOf(page, "#remaining"),
    message: await textOf(page, "#message"),
    messageKind: await page.locator("#message").getAttribute("class"),
    detail: await textOf(page, "#detail"),
    checksum: await textOf(page, "#checksum"),
    command: await textOf(page, "#command-text"),
    buttonEnabled: await page.locator("#download").isEnabled(),
    authForm: await page.locator("#auth").isVisible(),
    pickupField: await page.locator("#pickup-code").isVisible(),
    keyField: await page.locator("#key-file").isVisible(),
    emailAddressText: await textOf(page, "#email-address-text"),
    emailChoices: (await page.locator("#email-address").isVisible())
      ? await page.locator("#email-address option").allTextContents() : null,
    sendButton: await textOf(page, "#send-code"),
    emailCodeField: await page.locator("#email-code").isVisible(),
    unlockButton: await textOf(page, "#unlock"),
    state: await page.locator("#app").getAttribute("data-state"),
  };
}

async function openPage(context, link, errors) {
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(link, { waitUntil: "load" });
  // The snapshot of the share's state (remaining downloads) arrives by SSE.
  await page.locator("#app[data-snapshot]").waitFor({ state: "attached", timeout: 10000 }).catch(() => {});
  return page;
}

async function blake2b(page, lengths) {
  return page.evaluate((lengths) => {
    const pattern = (n) => {
      const a = new Uint8Array(n);
      for (let i = 0; i < n; i++) a[i] = (i * 7 + 3) & 255;
      return a;
    };
    const whole = {};
    const pieces = {};
    const sizes = [1, 127, 128, 129, 3, 1000, 5, 256, 7777];
    for (const n of lengths) {
      const data = pattern(n);
      whole[n] = new Checksum.Blake2b().update(data).hexDigest();
      // Uneven pieces at unaligned offsets exercise the block buffer.
      const h = new Checksum.Blake2b();
      for (let p = 0, k = 0; p < n; k++) {
        const s = Math.min(sizes[k % sizes.length], n - p);
        h.update(data.subarray(p, p + s));
        p += s;
      }
      pieces[n] = h.hexDigest();
    }
    const big = new Uint8Array(64 * 1024 * 1024);
    const started = performance.now();
    const h = new Checksum.Blake2b();
    for (let o = 0; o < big.length; o += 65536) h.update(big.subarray(o, o + 65536));
    h.hexDigest();
    const mbPerSecond = 64 / ((performance.now() - started) / 1000);
    return { whole, pieces, mbPerSecond };
  }, lengths);
}

async function tamper(page, what) {
  if (what === "tag") {
    let done = false;
    await page.route("**/e2ee/tags*", async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (!done && body.tags && body.tags.length) {
        const tag = Buffer.from(body.tags[0].tag, "base64");
        tag[0] ^= 1;
        body.tags[0].tag = tag.toString("base64");
        done = true;
      }
      await route.fulfill({ response, json: body });
    });
  } else if (what === "emailAddress") {
    let done = false;
    await page.route("**/email/request", async (route) => {
      if (done) return route.continue();
      done = true;
      const body = JSON.parse(route.request().postData());
      body.email = "intruder@example.org";
      await route.continue({ postData: JSON.stringify(body) });
    });
  } else if (what === "checksum") {
    await page.route("**/checksum", async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      if (body.ready) body.checksum = "0".repeat(128);
      await route.fulfill({ response, json: body });
    });
  }
}

// Until the share's link no longer answers (the share ended).
async function waitUntilGone(link) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(link + "/status");
      if (r.status === 404) return true;
    } catch (e) {
      return true;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return false;
}

// The code the outbox file (one JSON line per code sent) holds for the
// address and link; the last one counts, as a new code replaces the old.
async function codeFromOutbox(path, email, link) {
  const deadline = Date.now() + 10000;
  for (;;) {
    let lines = [];
    try {
      lines = readFileSync(path, "utf8").split("\n").filter(Boolean).map((line) => JSON.parse(line));
    } catch (e) {
      if (e.code !== "ENOENT") throw e;
    }
    const sent = lines.filter((line) => line.email === email && line.link === link);
    if (sent.length) return sent[sent.length - 1].code;
    if (Date.now() > deadline) throw new Error(`no code for ${email} and ${link} in ${path}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Each attempt at the verification form: what the form said afterwards.
async function unlock(page, attempts, link) {
  const out = [];
  for (const attempt of attempts) {
    if (attempt.pickup !== undefined) await page.locator("#pickup-code").fill(attempt.pickup);
    if (attempt.keyFile !== undefined) await page.locator("#key-file").setInputFiles(attempt.keyFile);
    if (attempt.address !== undefined) await page.locator("#email-address").selectOption(attempt.address);
    let code = attempt.code;
    if (attempt.outbox !== undefined) {
      code = await codeFromOutbox(attempt.outbox, attempt.email, link);
      if (attempt.wrong) code = String((Number(code) + 1) % 1000000).padStart(6, "0");
    }
    if (code !== undefined) await page.locator("#email-code").fill(code);
    await page.evaluate(() => document.getElementById("app").removeAttribute("data-auth"));
    const settled = attempt.send ? '#app[data-auth="failed"], #app[data-auth="sent"]'
                                 : '#app[data-auth="failed"], #app[data-auth="unlocked"]';
    await page.locator(attempt.send ? "#send-code" : "#unlock").click();
    await page.locator(settled).waitFor({ state: "attached", timeout: 20000 });
    out.push({
      state: await page.locator("#app").getAttribute("data-auth"),
      message: await textOf(page, "#auth-message"),
      buttonEnabled: await page.locator("#download").isEnabled(),
      sendButton: await textOf(page, "#send-code"),
      emailCodeField: await page.locator("#email-code").isVisible(),
    });
  }
  return out;
}

async function runVisit(visit) {
  const context = await browser.newContext({ acceptDownloads: true });
  const errors = [];
  try {
    const page = await openPage(context, visit.link, errors);
    const second = visit.secondTab ? await openPage(context, visit.link, errors) : null;
    const found = { errors };
    if (visit.blake2b) found.blake2b = await blake2b(page, visit.blake2b);
    if (visit.tamper) await tamper(page, visit.tamper);
    if (visit.stallAfter) {
      await page.route((url) => url.pathname.endsWith("/download"), (route) =>
        route.continue({ url: route.request().url() + "&stall-after=" + visit.stallAfter }));
    }
    found.loaded = await readPage(page);
    if (visit.unlock) found.unlock = await unlock(page, visit.unlock, visit.link);
    if (visit.dropCookies) await context.clearCookies();
    if (visit.click) {
      // The page acknowledges a finished in-page download with POST "complete";
      // the browser must not close before that request is answered.
      // The service worker's requests are the context's, not the page's.
      let acknowledgement = null;
      const onRequest = (r) => {
        if (r.method() === "POST" && r.url().endsWith("/complete") && !acknowledgement) acknowledgement = r.response();
      };
      page.on("request", onRequest);
      context.on("request", (r) => { if (r.serviceWorker()) onRequest(r); });
      await page.evaluate(() => {
        window.progressTexts = [];
        const text = document.getElementById("progress-text");
        new MutationObserver(() => {
          const t = text.textContent;
          if (window.progressTexts[window.progressTexts.length - 1] !== t) window.progressTexts.push(t);
        }).observe(text, { childList: true, characterData: true, subtree: true });
      });
      const downloads = [];
      page.on("download", (d) => downloads.push(d));
      await page.locator("#download").click();
      await page.locator(SETTLED).waitFor({ state: "attached", timeout: 60000 });
      if (visit.save) {
        const download = downloads[0] || await page.waitForEvent("download", { timeout: 30000 });
        await download.saveAs(visit.save);
        found.suggestedFilename = download.suggestedFilename();
        found.failure = await download.failure();
      }
      found.downloads = downloads.length;
      found.progressTexts = await page.evaluate(() => window.progressTexts);
      found.acknowledged = acknowledgement ? ((await acknowledgement)?.status() ?? null) : null;
      found.settled = await readPage(page);
      if (second) {
        found.shareGone = await waitUntilGone(visit.link);
        await second.locator("#download").click();
        await second.locator(SETTLED).waitFor({ state: "attached", timeout: 30000 });
        found.secondTab = await readPage(second);
      }
    }
    found.layout = [];
    for (const shot of visit.screenshots || []) {
      await page.setViewportSize({ width: shot.width, height: shot.height });
      await page.screenshot({ path: shot.path, fullPage: true });
      found.layout.push(await page.evaluate(() => ({
        width: window.innerWidth,
        scrollWidth: document.documentElement.scrollWidth,
        buttonWidth: document.getElementById("download").getBoundingClientRect().width,
      })));
    }
    return found;
  } finally {
    await context.close();
  }
}

// The worker's script in a sandbox that stands in for its global scope.
function resumeChecks(cases) {
  const script = new URL("../../static/js/ProgressServiceWorker.js", import.meta.url);
  const sandbox = { self: { addEventListener() {} }, URL, Headers, Response, Promise, setTimeout };
  vm.createContext(sandbox);
  vm.runInContext(readFileSync(script, "utf8"), sandbox);
  return cases.map(({ status, headers, received, total }) => {
    try {
      sandbox.checkResumed(new Response(null, { status, headers }), received, total);
      return null;
    } catch (e) {
      return String(e.message);
    }
  });
}

try {
  const results = [];
  for (const visit of plan.visits) results.push(await runVisit(visit));
  const out = { visits: results };
  if (plan.resumeChecks) out.resumeChecks = resumeChecks(plan.resumeChecks);
  console.log(JSON.stringify(out));
} finally {
  await browser.close();
}
