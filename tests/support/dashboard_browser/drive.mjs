// Drives the dashboard page in headless Chromium for the end-to-end test:
//   node drive.mjs URL SCREENSHOT ENDING RESTARTED [ESCAPED]
// ENDING is the service it kills (SIGKILL) and then waits to see shown as
// ended within 1 s, RESTARTED the one it restarts with the page's button,
// ESCAPED one whose log holds markup, to be shown as text. Prints one line,
// "RESULT {json}", with what it saw; any failure ends it with status 1.
import puppeteer from "puppeteer-core";

const [url, screenshot, ending, restarted, escaped] = process.argv.slice(2);
const rowOf = (name) => `tr.service[data-service="${name}"]`;

const browser = await puppeteer.launch({
  executablePath: process.env.ZE_CHROMIUM || "/usr/bin/chromium",
  headless: "new",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
try {
  const page = await browser.newPage();
  await page.setViewport({width: 1200, height: 420});
  await page.goto(url, {waitUntil: "load"});
  await page.waitForSelector(`${rowOf(ending)} .badge`, {timeout: 10000});
  await page.waitForSelector(`${rowOf(restarted)} .badge`, {timeout: 10000});
  const listed = await page.$$eval("tr.service", (rows) => rows.map((r) => r.dataset.service));
  const headers = await page.$$eval("table thead th", (cells) => cells.map((c) => c.textContent));
  const pidOf = (name) => page.$eval(`${rowOf(name)} td.pid`, (cell) => cell.textContent);

  // A service that ends: red, and the word, within 1 s.
  await page.waitForFunction((sel) => /^\d+$/.test(document.querySelector(sel).textContent),
                             {timeout: 10000}, `${rowOf(ending)} td.pid`);
  process.kill(Number(await pidOf(ending)), "SIGKILL");
  const killedAt = Date.now();
  await page.waitForFunction((sel) => {
    const badge = document.querySelector(sel);
    return badge && badge.classList.contains("bad") && badge.textContent.startsWith("ended");
  }, {timeout: 1000, polling: 20}, `${rowOf(ending)} .badge`);
  const endShownMs = Date.now() - killedAt;
  const endedBadge = await page.$eval(`${rowOf(ending)} .badge`,
                                      (b) => ({text: b.textContent, className: b.className}));

  // Restart through the button: a new PID in the row.
  await page.waitForFunction((sel) => /^\d+$/.test(document.querySelector(sel).textContent),
                             {timeout: 10000}, `${rowOf(restarted)} td.pid`);
  const oldPid = await pidOf(restarted);
  await page.click(`${rowOf(restarted)} button.restart`);
  await page.waitForFunction((sel, old) => {
    const text = document.querySelector(sel).textContent;
    return /^\d+$/.test(text) && text !== old;
  }, {timeout: 10000}, `${rowOf(restarted)} td.pid`, oldPid);
  const newPid = await pidOf(restarted);

  // Markup in a log line stays text.
  let log = null;
  if (escaped) {
    await page.click(`${rowOf(escaped)} button.expand`);
    const pre = `${rowOf(escaped)} + tr.logs pre`;
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes("<script>"),
                               {timeout: 10000}, pre);
    log = await page.$eval(pre, (p) => ({
      text: p.textContent,
      elements: p.querySelectorAll("*").length,
      injected: window.zeInjected === true,
    }));
  }
  await page.screenshot({path: screenshot});
  console.log("RESULT " + JSON.stringify({listed, headers, endShownMs, endedBadge, oldPid, newPid, log,
                                          title: await page.title()}));
} catch (e) {
  console.error(e && e.stack ? e.stack : String(e));
  process.exitCode = 1;
} finally {
  await browser.close();
}
