import { expect, it } from "vitest";
import type { Event } from "../src/api";
import { categoryColor, categoryColors, categoryOf, categoryTree } from "../src/summary";
import { DEFAULT_CLASSES, pathText } from "../src/classes";

const ev = (category: unknown, duration: number): Event => ({ id: null, timestamp: "2026-01-01T00:00:00Z", duration, data: { $category: category } });

it("sums categories into their parents", () => {
  const tree = categoryTree([ev(["Work", "Programming"], 600), ev(["Work"], 300), ev(["Media", "Video"], 100), ev(["Work", "Programming", "Hourloom"], 50)]);
  expect(tree.total).toBe(1050);
  const work = tree.children[0];
  expect([work.name, work.total, work.own]).toEqual(["Work", 950, 300]);
  expect(work.children[0]).toMatchObject({ name: "Programming", total: 650, own: 600 });
  expect(tree.children[1]).toMatchObject({ name: "Media", total: 100 });
});

it.each([
  [["Work", "Programming"], ["Work", "Programming"]],
  ["Work > Programming", ["Work", "Programming"]],
  [[], ["Unknown"]],
  [null, ["Unknown"]],
  [42, ["Unknown"]],
])("the category %j reads as %j", (value, path) => {
  expect(categoryOf({ $category: value })).toEqual(path);
});

it("colours a category by its rule's own colour, else by the order of the rules", async () => {
  const { categoryColor } = await import("../src/summary");
  const rules = [
    { name: ["Work"], rule: { type: "regex", regex: "w", ignore_case: false }, data: { color: "#112233" } },
    { name: ["Media"], rule: { type: "regex", regex: "m", ignore_case: false } },
    { name: ["Comms"], rule: { type: "regex", regex: "c", ignore_case: false } },
  ];
  expect(categoryColor(["Work"], rules)).toBe("#112233");
  expect(categoryColor(["Work", "Programming"], rules)).not.toBe("#112233"); // a lighter shade of it
  expect(categoryColor(["Media"], rules)).not.toBe(categoryColor(["Comms"], rules));
  expect(categoryColor(["Uncategorized"], rules)).toBe(categoryColor(["Unknown"], rules));
});

it("colours many events as colouring each by its path's text does", () => {
  const rules = [...DEFAULT_CLASSES, { name: ["Work", "Deep"], rule: { type: "none", regex: "", ignore_case: false }, data: { color: "#aa0000" } }];
  const values: unknown[] = [
    ["Work", "Programming"], ["Work", "Deep"], ["Work"], "Work > Deep", ["Media", "Video"], ["Media", 3, "Video"],
    [], [7], null, undefined, 42, ["Unknown"], ["Uncategorized"], ["Work > Deep"], ["Media > Video"], ["Work", "Deep", "Focus"], ["Work", "Programming"],
  ];
  // Paths that write as one text take the colour of the first met, either way round.
  for (const order of [values, [...values].reverse()]) {
    const seen = new Map<string, string>();
    const one = (data: Record<string, unknown>) => {
      const path = categoryOf(data);
      const text = pathText(path);
      if (!seen.has(text)) seen.set(text, categoryColor(path, rules));
      return seen.get(text);
    };
    const colorOf = categoryColors(rules);
    const datas = order.map((v) => (v === undefined ? {} : { $category: v }));
    expect(datas.map((d) => colorOf(d))).toEqual(datas.map(one));
  }
});
