// The dashboard in a real browser against the real daemon, used the way a person would.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEFAULT_CLASSES } from "../src/classes";
import { formatDuration } from "../src/format";
import { canonicalQuery } from "../src/query";
import { dayOfEvents, fillDay, launchBrowser, startDaemon } from "./fixture.mjs";

const DAY = "2026-01-15";
const START = new Date(`${DAY}T09:00:00Z`);
const SCREENS = process.env.HL_WEBUI_SCREENS;

let daemon: any;
let filled: any;
let browser: { browser: Browser; close: () => Promise<void> };
let context: BrowserContext;
let page: Page;

async function newPage(): Promise<Page> {
  const p = await context.newPage();
  p.on("pageerror", (e) => console.error("page error:", e.message));
  return p;
}

async function shot(name: string) {
  if (SCREENS) await page.screenshot({ path: join(SCREENS, `dashboard-${name}.png`), fullPage: false });
}

beforeAll(async () => {
  daemon = await startDaemon();
  filled = await fillDay(daemon, START, 480, 60);
  browser = await launchBrowser();
  context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 }, timezoneId: "UTC", acceptDownloads: true });
  page = await newPage();
});

afterAll(async () => {
  await browser?.close();
  await daemon?.dispose();
});

// The same figures, asked of the server directly.
async function serverFigures(rules = DEFAULT_CLASSES) {
  const lines = [
    ...canonicalQuery({ windowBucket: filled.win, afkBucket: filled.afk, alwaysActivePattern: null, rules }),
    'RETURN = {"duration": sum_durations(events), "cat_events": merge_events_by_keys(events, ["$category"])};',
  ];
  const [r] = await daemon.api("POST", "/query", { timeperiods: [`${DAY}T04:00:00Z/2026-01-16T04:00:00Z`], query: lines });
  const byTop = new Map<string, number>();
  for (const e of r.cat_events) byTop.set(e.data.$category[0], (byTop.get(e.data.$category[0]) ?? 0) + e.duration);
  return { total: r.duration as number, byTop, cats: r.cat_events as { duration: number; data: { $category: string[] } }[] };
}

const categoryRow = (path: string) => page.locator(`[data-testid=categories] tr[data-path="${path}"] td.dur`);

describe("the day view", () => {
  it("shows the total and the time per category that the server computes", async () => {
    await page.goto(`${daemon.base}/#/day/${DAY}`);
    const expected = await serverFigures();
    expect(expected.total).toBeGreaterThan(6 * 3600);
    await expect.poll(() => page.locator("[data-testid=total]").textContent()).toBe(formatDuration(expected.total));
    for (const [top, secs] of expected.byTop) expect(await categoryRow(top).textContent()).toBe(formatDuration(secs));
    expect(await categoryRow("Work > Programming").textContent()).toBe(formatDuration(expected.byTop.get("Work")!));
    await shot("day");
  });

  it("draws one timeline lane per bucket and tells what is under the pointer", async () => {
    const canvases = page.locator("[data-testid=timeline] canvas");
    await canvases.first().waitFor();
    expect(await canvases.count()).toBe(2);
    // Paint where the events are (09:00-17:00 of a 04:00-04:00 day), none after them.
    const painted = await canvases.first().evaluate((c: HTMLCanvasElement) => {
      const g = c.getContext("2d")!;
      const at = (f: number) => Array.from(g.getImageData(Math.floor(c.width * f), Math.floor(c.height / 2), 1, 1).data);
      return { busy: at((10 - 4) / 24), idle: at((20 - 4) / 24) };
    });
    expect(painted.busy).not.toEqual(painted.idle);
    const box = (await canvases.first().boundingBox())!;
    await page.mouse.move(box.x + box.width * ((10 - 4) / 24), box.y + box.height / 2);
    await expect.poll(() => page.locator(".hoverbox").textContent()).toMatch(/^App: \w+Title: .+Category: .+Time: (09:59|10:00)/);
    await page.selectOption("select[aria-label=Zoom]", { label: "10:00–11:00" });
    expect(await page.locator(".tl-axis .tick").first().textContent()).toBe("10:00");
    await page.selectOption("select[aria-label=Zoom]", { label: "Whole day" });
  });

  it("shows markup in window titles as text", async () => {
    await expect.poll(() => page.locator(".toplist").last().textContent()).toContain('<img src=x onerror="window.__injected=1">');
    expect(await page.evaluate(() => (window as any).__injected)).toBeUndefined();
  });

  it("sums week and month days into bars", async () => {
    await page.goto(`${daemon.base}/#/week/${DAY}`);
    await page.locator("[data-testid=range-bars] rect").first().waitFor();
    await shot("week");
    await page.goto(`${daemon.base}/#/month/${DAY}`);
    await expect.poll(() => page.locator("[data-testid=range-bars] > a").count()).toBe(31);
    await page.locator("[data-testid=range-bars] rect").first().waitFor();
    await shot("month");
  });
});

describe("the settings views", () => {
  it("a tested and saved rule changes the categories", async () => {
    await page.goto(`${daemon.base}/#/categories`);
    await page.getByRole("button", { name: "Add rule" }).click();
    const row = page.locator("[data-testid=rules] tbody tr").last();
    await row.locator("input[aria-label=Category]").fill("Work > Terminal");
    await row.locator("input[aria-label='Regular expression']").fill("xterm");
    await row.getByRole("button", { name: "Test" }).click();
    await expect.poll(() => page.locator("[data-testid=rule-test]").textContent()).toContain("build <img");
    await shot("categories");
    await page.getByRole("button", { name: "Save rules" }).click();
    await page.locator(".ok").waitFor();
    const stored = await daemon.api("GET", "/settings/classes");
    expect(stored.at(-1)).toEqual({ name: ["Work", "Terminal"], rule: { type: "regex", regex: "xterm", ignore_case: false } });

    await page.goto(`${daemon.base}/#/day/${DAY}`);
    const expected = await serverFigures(stored);
    const terminal = expected.cats.find((c) => c.data.$category.join(" > ") === "Work > Terminal")!;
    await expect.poll(() => categoryRow("Work > Terminal").textContent()).toBe(formatDuration(terminal.duration));
    expect(await categoryRow("Uncategorized").count()).toBe(0);
  });

  it("stored rules that do not read are shown as invalid and can be replaced", async () => {
    await daemon.api("POST", "/settings/classes", { not: "a list" });
    await page.goto(`${daemon.base}/#/day/${DAY}`);
    await page.reload();
    await expect.poll(() => page.locator(".warning").textContent()).toContain("The stored category rules are invalid");
    await page.goto(`${daemon.base}/#/categories`);
    await page.getByRole("button", { name: "Save rules" }).click();
    await page.locator(".ok").waitFor();
    expect(await daemon.api("GET", "/settings/classes")).toHaveLength(DEFAULT_CLASSES.length);
  });

  it("a privacy filter with a bad pattern shows the server's message", async () => {
    await page.goto(`${daemon.base}/#/privacy`);
    await page.locator("input[aria-label=Pattern]").fill("(unclosed");
    await page.getByRole("button", { name: "Add filter" }).click();
    const refused = await fetch(`${daemon.base}/api/0/settings/privacy_filters`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify([{ enabled: true, bucket_prefix: null, field: "title", pattern: "(unclosed", action: "drop", replacement: null }]),
    });
    expect(refused.status).toBe(400);
    const { message } = await refused.json();
    await expect.poll(() => page.locator(".error").textContent()).toContain(message);
    await shot("privacy");

    await page.locator("input[aria-label=Pattern]").fill("secret");
    await page.getByRole("button", { name: "Add filter" }).click();
    await expect.poll(() => page.locator("[data-testid=privacy-rules] tbody tr").count()).toBe(1);
    expect(await daemon.api("GET", "/settings/privacy_filters")).toMatchObject([{ enabled: true, pattern: "secret", action: "drop" }]);
  });

  it("windows matching the always-active pattern count while the person is away", async () => {
    await page.goto(`${daemon.base}/#/settings`);
    await page.locator("input[aria-label='Always active pattern']").fill("  xterm ");
    await page.getByRole("button", { name: "Save" }).nth(1).click();
    await page.locator(".ok").first().waitFor();
    expect(await daemon.api("GET", "/settings/always_active_pattern")).toBe("xterm");
    const rules = await daemon.api("GET", "/settings/classes");
    const lines = [
      ...canonicalQuery({ windowBucket: filled.win, afkBucket: filled.afk, alwaysActivePattern: "xterm", rules }),
      "RETURN = sum_durations(events);",
    ];
    const [total] = await daemon.api("POST", "/query", { timeperiods: [`${DAY}T04:00:00Z/2026-01-16T04:00:00Z`], query: lines });
    expect(total).toBeGreaterThan((await serverFigures(rules)).total);
    await page.goto(`${daemon.base}/#/day/${DAY}`);
    await expect.poll(() => page.locator("[data-testid=total]").textContent()).toBe(formatDuration(total));
    await daemon.api("DELETE", "/settings/always_active_pattern");
  });

  it("the start of the day is a setting", async () => {
    await page.goto(`${daemon.base}/#/settings`);
    await page.locator("input[aria-label='Start of the day']").fill("05:30");
    await page.getByRole("button", { name: "Save" }).first().click();
    await page.locator(".ok").first().waitFor();
    expect(await daemon.api("GET", "/settings/start_of_day")).toBe("05:30");
    await shot("settings");
    await daemon.api("DELETE", "/settings/start_of_day");
  });
});

describe("another device's time", () => {
  it("is counted once its host is chosen, from the copies synced from it", async () => {
    // What the other device posted, as a pull leaves it here: an hour of windows with six
    // minutes away in the middle.
    const other = "laptop";
    const win = `hl-watcher-window_${other}-synced-from-${other}`;
    const afk = `hl-watcher-afk_${other}-synced-from-${other}`;
    const origin = { "$hl.sync.origin": other };
    await daemon.api("POST", `/buckets/${win}`, { client: "hl-watcher-window", type: "currentwindow", hostname: other, data: origin });
    await daemon.api("POST", `/buckets/${afk}`, { client: "hl-watcher-afk", type: "afkstatus", hostname: other, data: origin });
    const posted = dayOfEvents(new Date(`${DAY}T10:00:00Z`), 120, 30);
    await daemon.api("POST", `/buckets/${win}/events`, posted.windows);
    await daemon.api("POST", `/buckets/${afk}/events`, posted.afk);
    const [figures] = await daemon.api("POST", "/query", {
      timeperiods: [`${DAY}T04:00:00Z/2026-01-16T04:00:00Z`],
      query: [...canonicalQuery({ windowBucket: win, afkBucket: afk, alwaysActivePattern: null, rules: DEFAULT_CLASSES }), "RETURN = sum_durations(events);"],
    });
    expect(figures).toBe(3600 - 360);
    const own = (await serverFigures()).total;

    const p = await newPage();
    await p.goto(`${daemon.base}/#/day/${DAY}`);
    await expect.poll(() => p.locator("[data-testid=total]").textContent()).toBe(formatDuration(own));
    await p.selectOption("select[aria-label=Host]", other);
    await expect.poll(() => p.locator("[data-testid=total]").textContent()).toBe(formatDuration(figures));
    expect(await p.locator("[data-testid=timeline] canvas").count()).toBe(2);
    if (SCREENS) await p.screenshot({ path: join(SCREENS, "dashboard-day-other-host.png") });

    // The choice holds for the week of that day, which counts that hour alone.
    await p.goto(`${daemon.base}/#/week/${DAY}`);
    await expect.poll(() => p.locator(".card.wide h2").first().textContent()).toContain(`${formatDuration(figures)} in all`);
    await p.selectOption("select[aria-label=Host]", filled.hostname);
    await expect.poll(() => p.locator(".card.wide h2").first().textContent()).toContain(`${formatDuration(own)} in all`);
    await p.close();
  });
});

describe("the buckets view", () => {
  it("lists the buckets and downloads an export equal to the bucket's events", async () => {
    await page.goto(`${daemon.base}/#/buckets/${encodeURIComponent(filled.win)}`);
    const row = page.locator(`[data-testid=buckets] tr[data-bucket="${filled.win}"]`);
    await expect.poll(() => row.locator("td.num").textContent()).toBe("480");
    // Last updated: the end of the bucket's newest event, in local time (the page runs in UTC).
    const end = new Date(START.getTime() + 480 * 60_000).toISOString().replace("T", " ").slice(0, 19);
    expect(await row.locator("td.nowrap").nth(1).textContent()).toBe(end);
    await page.locator("[data-testid=events] tbody tr").first().waitFor();
    expect(await page.locator("[data-testid=events] tbody tr").count()).toBe(50);
    await shot("buckets");
    const [download] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "JSON" }).click()]);
    expect(download.suggestedFilename()).toBe(`hl-bucket-export_${filled.win}.json`);
    const doc = JSON.parse(await readFile((await download.path())!, "utf8"));
    const stored = await daemon.api("GET", `/buckets/${encodeURIComponent(filled.win)}/events`);
    const strip = (es: any[]) => es.map(({ timestamp, duration, data }) => ({ timestamp, duration, data })).sort((a, b) => (a.timestamp < b.timestamp ? -1 : 1));
    expect(strip(doc.buckets[filled.win].events)).toEqual(strip(stored));

    const [csv] = await Promise.all([page.waitForEvent("download"), row.getByRole("button", { name: "CSV" }).click()]);
    expect(csv.suggestedFilename()).toMatch(/\.csv$/);
    const lines = (await readFile((await csv.path())!, "utf8")).trim().split(/\r?\n/);
    expect(lines).toHaveLength(stored.length + 1); // a header and one line per event
  });

  it("pages through older events without repeating one", async () => {
    const rows = page.locator("[data-testid=events] tbody tr");
    const starts = () => rows.locator("td:first-child").allTextContents();
    const page1 = await starts();
    await page.getByRole("button", { name: "Older →" }).click();
    await expect.poll(async () => (await starts()).length === 50 && (await starts())[0] !== page1[0]).toBe(true);
    const page2 = await starts();
    expect(page2[0] < page1.at(-1)!).toBe(true);
  });

  it("imports an export file and shows the counts", async () => {
    const doc = {
      buckets: {
        "e2e-imported": {
          id: "e2e-imported",
          type: "test",
          client: "e2e",
          hostname: "elsewhere",
          created: "2026-01-01T00:00:00Z",
          data: {},
          events: [0, 1, 2].map((i) => ({ timestamp: `2026-01-0${i + 1}T10:00:00Z`, duration: 5, data: { n: i } })),
        },
      },
    };
    await page.goto(`${daemon.base}/#/buckets`);
    await page.locator("input[type=file]").setInputFiles({ name: "export.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(doc)) });
    await page.getByRole("button", { name: "Import", exact: true }).click();
    await expect.poll(() => page.locator("[data-testid=import-report]").textContent()).toContain("3 new events in 1 buckets");
    expect(await daemon.api("GET", "/buckets/e2e-imported/events/count")).toBe(3);
    await page.locator('[data-testid=buckets] tr[data-bucket="e2e-imported"]').waitFor();
  });

  it("deletes a bucket after a confirmation naming it", async () => {
    const row = page.locator('[data-testid=buckets] tr[data-bucket="e2e-imported"]');
    await row.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => page.locator(".modal h3").textContent()).toContain("e2e-imported");
    await page.locator(".modal").getByRole("button", { name: "Delete e2e-imported" }).click();
    await row.waitFor({ state: "detached" });
    expect(Object.keys(await daemon.api("GET", "/buckets/"))).not.toContain("e2e-imported");
  });
});

describe("a server with an API key", () => {
  let keyed: any;
  beforeAll(async () => {
    keyed = await startDaemon({ apiKey: "k3y+e2e" });
    await fillDay(keyed, START, 60, 60);
  });
  afterAll(async () => keyed?.dispose());

  it("serves the page's calls with ?token= and refuses a wrong one with a clear message", async () => {
    const p = await newPage();
    await p.goto(`${keyed.base}/?token=${encodeURIComponent("k3y+e2e")}#/day/${DAY}`);
    await expect.poll(() => p.locator("[data-testid=total]").textContent()).toBe("0:54:00"); // an hour, less the tenth away
    await p.goto(`${keyed.base}/?token=wrong#/day/${DAY}`);
    await expect.poll(() => p.locator(".banner").textContent()).toContain("refused this page's key");
    await p.close();
  });

  it("tells when the server cannot be reached, and carries on once it is back", async () => {
    const p = await newPage();
    await p.goto(`${keyed.base}/?token=${encodeURIComponent("k3y+e2e")}#/day/${DAY}`);
    await p.locator("[data-testid=total]").waitFor();
    await keyed.stop();
    await p.getByRole("link", { name: "Previous day" }).click();
    await expect.poll(() => p.locator(".banner").textContent()).toContain("Cannot reach the server.");
    expect(await p.getByRole("button", { name: "Retry" }).count()).toBe(1);
    await p.getByRole("link", { name: "Next day" }).click();
    keyed = await startDaemon({ apiKey: "k3y+e2e", again: keyed });
    await expect.poll(() => p.locator(".banner").count()).toBe(0);
    await expect.poll(() => p.locator("[data-testid=total]").textContent()).toBe("0:54:00");
    await p.close();
  });
});

describe("a server out of query time", () => {
  let slow: any;
  beforeAll(async () => {
    slow = await startDaemon({ config: "query_timeout_secs = 0" });
    await fillDay(slow, START, 60, 60);
  });
  afterAll(async () => slow?.dispose());

  it("shows the server's refusal where the figures would be, and no figures", async () => {
    const p = await newPage();
    await p.goto(`${slow.base}/#/day/${DAY}`);
    await expect.poll(() => p.locator(".error").textContent()).toMatch(/503, query time budget exceeded.*time budget exceeded/);
    expect(await p.locator("[data-testid=total]").count()).toBe(0);
    await p.close();
  });
});
