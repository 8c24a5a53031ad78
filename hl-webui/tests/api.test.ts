import { afterEach, describe, expect, it, vi } from "vitest";
import { api, ApiError, authHeaders, errorMessage, setToken, tokenFrom, UNAUTHORIZED_TEXT } from "../src/api";

describe("token", () => {
  it.each([
    ["?token=abc", "abc"],
    ["?x=1&token=s3cret%2Bkey", "s3cret+key"],
    ["?token=", null],
    ["", null],
  ])("%s gives %s", (search, token) => {
    expect(tokenFrom(search)).toBe(token);
  });
  it("is sent as a bearer key, or not at all", () => {
    expect(authHeaders("k")).toEqual({ Authorization: "Bearer k" });
    expect(authHeaders(null)).toEqual({});
  });
});

describe("calls", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    setToken(null);
  });
  const answer = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));

  it("send the key with every call", async () => {
    const fetch = answer(200, "{}");
    vi.stubGlobal("fetch", fetch);
    setToken("k1");
    await api.settings();
    const [, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer k1");
  });

  it.each([
    ["a refused key", () => answer(401, '{"message":"Missing or invalid API key."}'), "unauthorized", UNAUTHORIZED_TEXT],
    ["a query over its time budget", () => answer(503, '{"message":"query stopped before timeperiod 1 of 1: time budget exceeded"}'), "server", "query stopped before timeperiod 1 of 1: time budget exceeded"],
    ["a server that is down", () => vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))), "unreachable", "Cannot reach the server."],
    ["an HTML error page", () => answer(500, "<html>oops</html>"), "server", "500"],
  ])("fail clearly on %s", async (_, fetch, kind, message) => {
    vi.stubGlobal("fetch", fetch());
    const e = await api.buckets().catch((x) => x);
    expect(e).toBeInstanceOf(ApiError);
    expect([e.kind, e.message]).toEqual([kind, message]);
  });

  it("read the message of an error answer", () => {
    expect(errorMessage(400, "Bad Request", '{"message":"Rule with pattern \\"(\\" has an invalid regex"}')).toBe('Rule with pattern "(" has an invalid regex');
    expect(errorMessage(404, "Not Found", "")).toBe("404 Not Found");
  });
});
