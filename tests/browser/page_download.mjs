// Opens a share link in Debian's Chromium (headless; Playwright gives it a
// new empty profile), reads
// what the download page shows, presses its download button and saves what
// the browser downloads. Prints one JSON object with the findings.
//
//   node page_download.mjs LINK SAVE_PATH
//
// With SAVE_PATH "-" nothing is clicked: it reports the page's message and
// whether its download button is enabled.
import { chromium } from "playwright-core";

const [link, savePath] = process.argv.slice(2);
if (!link || !savePath) {
  console.error("usage: node page_download.mjs LINK SAVE_PATH");
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The page acknowledges a finished in-page download with POST "complete";
  // the browser must not close before that request is answered.
  let acknowledgement = null;
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/complete")) acknowledgement = r.response();
  });
  await page.goto(link, { waitUntil: "load" });
  await page.locator("#remaining:not([hidden])").waitFor({ timeout: 10000 }).catch(() => {});
  const shown = {
    title: await page.title(),
    fileName: await page.locator("#file-name").textContent(),
    fileSize: await page.locator("#file-size").textContent(),
    remaining: (await page.locator("#remaining").isVisible()) ? await page.locator("#remaining").textContent() : null,
  };
  if (savePath === "-") {
    shown.message = await page.locator("#message").textContent();
    shown.buttonEnabled = await page.locator("#download").isEnabled();
    shown.errors = errors;
    console.log(JSON.stringify(shown));
    process.exit(0);
  }
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: 30000 }),
    page.locator("#download").click(),
  ]);
  await download.saveAs(savePath);
  await page.locator("#message").filter({ hasText: /./ }).waitFor({ timeout: 10000 });
  shown.message = await page.locator("#message").textContent();
  shown.acknowledged = acknowledgement ? ((await acknowledgement)?.status() ?? null) : null;
  shown.suggestedFilename = download.suggestedFilename();
  shown.failure = await download.failure();
  shown.errors = errors;
  console.log(JSON.stringify(shown));
} finally {
  await browser.close();
}
