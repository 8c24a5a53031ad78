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
