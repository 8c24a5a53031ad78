import { afterEach, expect, it, vi } from "vitest";
import { openExternal } from "../src/external";

afterEach(() => delete (globalThis as { __HL__?: unknown }).__HL__);

it("hands other sites to the desktop window's bridge when there is one", () => {
  const invoke = vi.fn(async () => null);
  (globalThis as { __HL__?: unknown }).__HL__ = { invoke };
  expect(openExternal("https://example.org/a")).toBe(true);
  expect(invoke).toHaveBeenCalledWith("open_external", { url: "https://example.org/a" });
});

it("leaves the link to the browser without a bridge", () => {
  expect(openExternal("https://example.org/a")).toBe(false);
});
