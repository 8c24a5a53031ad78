import { expect, it } from "vitest";
import type { Event } from "../src/api";
import { categoryOf, categoryTree } from "../src/summary";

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
