import { describe, expect, it } from "vitest";
import type { ClassSetting } from "../src/classes";
import { canonicalQuery, dayQuery, queryString, renderRules } from "../src/query";

const work: ClassSetting = { name: ["Work"], rule: { type: "regex", regex: "Google Docs|libreoffice|ReText", ignore_case: false } };
const image: ClassSetting = { name: ["Work", "Image"], rule: { type: "regex", regex: "Gimp|Inkscape", ignore_case: false } };

describe("canonical query", () => {
  it("reads window events, cuts them to active time and categorises them", () => {
    const lines = canonicalQuery({ windowBucket: "hl-watcher-window_myhost", afkBucket: "hl-watcher-afk_myhost", alwaysActivePattern: "zoom", rules: [work, image] });
    expect(lines).toEqual([
      'events = flood(query_bucket("hl-watcher-window_myhost"));',
      'not_afk = flood(query_bucket("hl-watcher-afk_myhost"));',
      'not_afk = filter_keyvals(not_afk, "status", ["not-afk"]);',
      'not_treat_as_afk = filter_keyvals_regex(events, "app", "zoom");',
      "not_afk = period_union(not_afk, not_treat_as_afk);",
      'not_treat_as_afk = filter_keyvals_regex(events, "title", "zoom");',
      "not_afk = period_union(not_afk, not_treat_as_afk);",
      "events = filter_period_intersect(events, not_afk);",
      'events = categorize(events, [[["Work"], {"type": "regex", "regex": "Google Docs|libreoffice|ReText", "ignore_case": false}], [["Work", "Image"], {"type": "regex", "regex": "Gimp|Inkscape", "ignore_case": false}]]);',
    ]);
  });

  it.each([
    ["no pattern: no always-active statements", { alwaysActivePattern: null }, (l: string[]) => l.every((x) => !x.includes("not_treat_as_afk"))],
    ["no AFK bucket: no cut to active time", { afkBucket: null }, (l: string[]) => l.every((x) => !x.includes("not_afk"))],
    ["no rules: no categorize", { rules: [] }, (l: string[]) => l.every((x) => !x.includes("categorize"))],
  ])("%s", (_, change, check) => {
    const lines = canonicalQuery({ windowBucket: "w", afkBucket: "a", alwaysActivePattern: "p", rules: [work], ...change });
    expect(check(lines)).toBe(true);
    expect(lines[0]).toBe('events = flood(query_bucket("w"));');
  });

  it("puts a backslash before quotes and leaves backslashes alone", () => {
    expect(queryString('say "hi" \\d+')).toBe('"say \\"hi\\" \\d+"');
    const rule: ClassSetting = { name: ['A "b"'], rule: { type: "regex", regex: '\\bx"', ignore_case: true } };
    expect(renderRules([rule])).toBe('[[["A \\"b\\""], {"type": "regex", "regex": "\\bx\\"", "ignore_case": true}]]');
  });

  it("writes no regex for a rule of type none", () => {
    expect(renderRules([{ name: [], rule: { type: "none", regex: "x", ignore_case: false } }])).toBe('[[[], {"type": "none", "ignore_case": false}]]');
  });

  it("the day program returns the figures and one lane per bucket, the window lane of counted time", () => {
    const lines = dayQuery({ windowBucket: "w", afkBucket: "a", alwaysActivePattern: null, rules: [work] }, ["w", "a", "other"]);
    expect(lines).toContain("lane_0 = events;");
    expect(lines).toContain('lane_2 = flood(query_bucket("other"));');
    expect(lines.at(-1)).toMatch(/^RETURN = \{"duration": duration, "cat_events": cat_events, .*"lanes": \{"0": lane_0, "1": lane_1, "2": lane_2\}\};$/);
  });
});
