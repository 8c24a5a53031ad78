// Dashboard figures in headless chromium against a Release hl-desk:
//   - a day of 17,000 window events: time from the page's load event to the day view
//     being drawn, and the time the server took to answer its queries;
//   - a month of such days: time from the load event to the month view being drawn;
//   - the size of the built page's scripts and styles, plain and gzip-compressed.
// Usage: node bench/webui_dashboard.mjs HL_DESK_PROGRAM [--days N] [--runs N]
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchBrowser, startDaemon } from "../hl-webui/e2e/fixture.mjs";

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
process.env.HL_DESK_PROGRAM = args.find((a) => !a.startsWith("--") && !/^\d+$/.test(a)) ?? process.env.HL_DESK_PROGRAM;
const DAYS = opt("--days", 30);
const RUNS = opt("--runs", 5);
const PER_DAY = 17_000;
const SECONDS = 5; // 17,000 events of 5 s: 23.6 hours of a 24-hour day

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

function pageSizes() {
  const dist = new URL("../hl-webui/dist/", import.meta.url).pathname;
  const rows = [];
  for (const dir of ["", "js", "css"]) {
    for (const f of readdirSync(join(dist, dir), { withFileTypes: true })) {
      if (!f.isFile() || f.name.startsWith(".")) continue;
      const bytes = readFileSync(join(dist, dir, f.name));
      rows.push({ file: join(dir, f.name), bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length });
    }
  }
  return rows;
}

async function fill(daemon, first, days) {
  const { hostname } = await daemon.api("GET", "/info");
  const win = `hl-watcher-window_${hostname}`;
  const afk = `hl-watcher-afk_${hostname}`;
  await daemon.api("POST", `/buckets/${win}`, { client: "bench", type: "currentwindow", hostname });
  await daemon.api("POST", `/buckets/${afk}`, { client: "bench", type: "afkstatus", hostname });
  const apps = ["vim", "Firefox", "Slack", "xterm", "Spotify", "Thunderbird", "Gimp", "libreoffice"];
  for (let d = 0; d < days; d++) {
    const t0 = first.getTime() + d * 86_400_000 + 5 * 60_000; // 04:05 of each day (UTC)
    const events = [];
    for (let i = 0; i < PER_DAY; i++) {
      const app = apps[(i * 7 + (i >> 4)) % apps.length];
      events.push({ timestamp: new Date(t0 + i * SECONDS * 1000).toISOString(), duration: SECONDS, data: { app, title: `${app} window ${i % 900}` } });
    }
    for (let i = 0; i < events.length; i += 5000) await daemon.api("POST", `/buckets/${win}/events`, events.slice(i, i + 5000));
    const afkEvents = [];
    for (let h = 0; h < 48; h++)
      afkEvents.push({ timestamp: new Date(t0 + h * 1_800_000).toISOString(), duration: 1800, data: { status: h % 6 === 5 ? "afk" : "not-afk" } });
    await daemon.api("POST", `/buckets/${afk}/events`, afkEvents);
  }
}

// Loads the page at `url` and waits for `mark`; answers the time from the load event to
// the mark and the server time of each query request.
async function measure(page, url, mark) {
  await page.goto("about:blank"); // a new load each time, not a move within the page
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction((m) => performance.getEntriesByName(m).length > 0, mark, { timeout: 120_000 });
  return page.evaluate((m) => {
    const nav = performance.getEntriesByType("navigation")[0];
    const drawn = performance.getEntriesByName(m)[0].startTime;
    const queries = performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/api/0/query"))
      .map((e) => ({ server: e.responseStart - e.requestStart, start: e.startTime, end: e.responseEnd, bytes: e.decodedBodySize }));
    return { afterLoad: drawn - nav.loadEventEnd, fromStart: drawn, queries };
  }, mark);
}

const daemon = await startDaemon();
const browser = await launchBrowser();
try {
  const first = new Date("2026-11-01T04:00:00Z");
  const t = Date.now();
  await fill(daemon, first, DAYS);
  console.log(`filled ${DAYS} days of ${PER_DAY} window events in ${((Date.now() - t) / 1000).toFixed(1)} s`);
  const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: "UTC" });
  const page = await context.newPage();

  // Creating and deleting a bucket empties the server's query cache: a day that is over is
  // otherwise answered from it after the first view, while today's never is.
  const emptyCache = async () => {
    await daemon.api("POST", "/buckets/bench-cache-reset", { client: "bench", type: "x", hostname: "elsewhere" });
    await daemon.api("DELETE", "/buckets/bench-cache-reset");
  };
  const report = (label, runs) => {
    const q = runs.map((r) => r.queries);
    const sum = (x, f) => x.reduce((a, e) => a + f(e), 0);
    console.log(`  ${label}: drawn ${ms(median(runs.map((r) => r.afterLoad)))} after the load event (${ms(median(runs.map((r) => r.fromStart)))} after navigation start); ` +
      `${q[0].length} query request(s), server ${ms(median(q.map((x) => sum(x, (e) => e.server))))} summed over them, ` +
      `${ms(median(q.map((x) => Math.max(...x.map((e) => e.end)) - Math.min(...x.map((e) => e.start)))))} from the first sent to the last answered, ${(sum(q[0], (e) => e.bytes) / 1024).toFixed(0)} KiB`);
  };
  const runs = async (url, mark, n, fresh) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      if (fresh) await emptyCache();
      out.push(await measure(page, url, mark));
    }
    return out;
  };

  const dayUrl = `${daemon.base}/#/day/2026-11-02`;
  await runs(dayUrl, "hl-day-drawn", 1, true); // warms the browser and the database pages
  console.log(`day view, ${PER_DAY} window events (median of ${RUNS}):`);
  report("computed afresh (as today's view always is)", await runs(dayUrl, "hl-day-drawn", RUNS, true));
  report("from the query cache (a day that is over)", await runs(dayUrl, "hl-day-drawn", RUNS, false));

  const monthUrl = `${daemon.base}/#/month/2026-11-15`;
  const m = Math.min(RUNS, 3);
  console.log(`month view, ${DAYS} days of data (median of ${m}):`);
  report("computed afresh", await runs(monthUrl, "hl-range-drawn", m, true));
  report("from the query cache", await runs(monthUrl, "hl-range-drawn", m, false));

  const sizes = pageSizes();
  console.log("built page (first view loads all of it):");
  for (const r of sizes) console.log(`  ${r.file.padEnd(16)} ${String(r.bytes).padStart(7)} B, gzip ${String(r.gzip).padStart(6)} B`);
  const js = sizes.filter((r) => r.file.endsWith(".js")).reduce((a, r) => a + r.gzip, 0);
  console.log(`  JavaScript gzip-compressed: ${(js / 1024).toFixed(1)} kB`);
} finally {
  await browser.close();
  await daemon.dispose();
}
