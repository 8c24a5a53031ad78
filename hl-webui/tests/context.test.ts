import { afterEach, describe, expect, it, vi } from "vitest";
import type { Bucket, Info } from "../src/api";
import { canonicalParams, contextFrom, lastUpdated, loadContext, startLoadingContext, withHost } from "../src/context";

const bucket = (id: string, type: string, hostname: string, end: string | null = null): Bucket =>
  ({
    id,
    type,
    client: "w",
    hostname,
    created: "2026-01-01T00:00:00Z",
    data: {},
    metadata: { start: null, end },
    events: null,
    last_updated: null,
  }) as Bucket;

const buckets = Object.fromEntries(
  [
    bucket("hl-watcher-window_desk", "currentwindow", "desk"),
    bucket("hl-watcher-afk_desk", "afkstatus", "desk"),
    // Copies pulled from another device carry its host name.
    bucket("hl-watcher-window_laptop-synced-from-laptop", "currentwindow", "laptop"),
    bucket("hl-watcher-afk_laptop-synced-from-laptop", "afkstatus", "laptop"),
    bucket("hl-watcher-afk_tablet", "afkstatus", "tablet"), // no window bucket: nothing to count
  ].map((b) => [b.id, b]),
);
const info = { hostname: "desk", device_id: "d", version: "1", testing: false } as unknown as Info;

describe("the host the views count", () => {
  it("is this host by default; every host with a window bucket can be chosen, synced copies included", () => {
    const ctx = contextFrom(info, buckets, {});
    expect(ctx.hostName).toBe("desk");
    expect(ctx.hosts).toEqual(["desk", "laptop"]);
    expect(canonicalParams(ctx)).toMatchObject({ windowBucket: "hl-watcher-window_desk", afkBucket: "hl-watcher-afk_desk" });

    const other = withHost(ctx, "laptop");
    expect(other.hostName).toBe("laptop");
    expect(canonicalParams(other)).toMatchObject({
      windowBucket: "hl-watcher-window_laptop-synced-from-laptop",
      afkBucket: "hl-watcher-afk_laptop-synced-from-laptop",
    });
    // A host the server holds no window bucket of is not offered.
    expect(withHost(ctx, "tablet")).toBe(ctx);
  });
});

describe("a bucket's last update", () => {
  it.each([
    ["the end of its newest event", "2026-01-02T10:00:00Z", null, "2026-01-02T10:00:00Z"],
    ["its own time when the server gives no end", null, "2026-01-03T00:00:00Z", "2026-01-03T00:00:00Z"],
    ["none for an empty bucket", null, null, null],
  ])("is %s", (_, end, own, want) => {
    expect(lastUpdated({ ...bucket("b", "x", "h", end), last_updated: own })).toBe(want);
  });
});

describe("loading the context", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("asks for it once ahead of the first render and hands that answer to the first load only", async () => {
    const asked: string[] = [];
    let hostname = "early";
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        asked.push(url);
        return new Response(JSON.stringify(url.endsWith("/info") ? { ...info, hostname } : {}));
      }),
    );
    startLoadingContext();
    expect(asked.sort()).toEqual(["/api/0/buckets/", "/api/0/info", "/api/0/settings/"]);
    hostname = "later";
    expect((await loadContext()).hostName).toBe("early");
    expect(asked).toHaveLength(3);
    expect((await loadContext()).hostName).toBe("later");
    expect(asked).toHaveLength(6);
  });
});
