import { describe, expect, it } from "vitest";
import { DEFAULT_CLASSES, parsePath, readClasses, rulesInForce, writeClasses } from "../src/classes";

describe("reading the classes setting", () => {
  it.each([
    ["not set", null, []],
    ["object form with defaults", [{ name: ["Work"], rule: { type: "regex" } }], [{ name: ["Work"], rule: { type: "regex", regex: "", ignore_case: false } }]],
    [
      "array form, id and data kept",
      [[7, ["Media", "Music"], ["regex", "Spotify", true], { color: "#fff" }]],
      [{ id: 7, name: ["Media", "Music"], rule: { type: "regex", regex: "Spotify", ignore_case: true }, data: { color: "#fff" } }],
    ],
    ["null id", [{ id: null, name: ["A"], rule: { type: "none" } }], [{ id: null, name: ["A"], rule: { type: "none", regex: "", ignore_case: false } }]],
  ])("%s", (_, value, expected) => {
    expect(readClasses(value)).toEqual({ ok: true, value: expected });
  });

  it.each([
    ["an object", { name: ["A"] }, "the value is not a list"],
    ["a missing rule", [{ name: ["A"], rule: { type: "regex" } }, { name: ["B"] }], "entry 2: missing field `rule`"],
    ["a missing name", [{ rule: { type: "regex" } }], "entry 1: missing field `name`"],
    ["a missing type", [{ name: ["A"], rule: { regex: "x" } }], "entry 1: missing field `type`"],
    ["a float id", [{ id: 1.5, name: ["A"], rule: { type: "regex" } }], "entry 1: `id` is not a 32-bit integer"],
    ["an id past 32 bits", [{ id: 2 ** 31, name: ["A"], rule: { type: "regex" } }], "entry 1: `id` is not a 32-bit integer"],
    ["a name that is a text", [{ name: "Work", rule: { type: "regex" } }], "entry 1: `name` is not a list of texts"],
    ["ignore_case as a text", [{ name: ["A"], rule: { type: "regex", ignore_case: "yes" } }], "entry 1: rule `ignore_case` is not true or false"],
  ])("refuses %s", (_, value, error) => {
    expect(readClasses(value)).toEqual({ ok: false, error });
  });

  it("writes back what it read, keeping members it does not know", () => {
    const stored = [{ id: 3, name: ["Work"], rule: { type: "regex", regex: "x", ignore_case: false }, data: { color: "#123456" }, origin: "phone" }];
    const read = readClasses(stored);
    expect(read.ok && writeClasses(read.value)).toEqual(stored);
  });

  it("uses the built-in rules when none are stored or the value does not read", () => {
    expect(rulesInForce({ ok: true, value: [] })).toEqual(DEFAULT_CLASSES);
    expect(rulesInForce({ ok: false, error: "x" })).toHaveLength(13);
    const mine = [{ name: ["Mine"], rule: { type: "regex", regex: "m", ignore_case: false } }];
    expect(rulesInForce({ ok: true, value: mine })).toBe(mine);
  });

  it("reads category paths written with >", () => {
    expect(parsePath(" Work >  Programming > ")).toEqual(["Work", "Programming"]);
    expect(parsePath("")).toEqual([]);
  });
});
