// Day boundaries in a zone with clock changes: the tests run in Europe/Berlin.
process.env.TZ = "Europe/Berlin";
import { describe, expect, it } from "vitest";
import { addDays, dayOf, dayRange, DEFAULT_START_OF_DAY, monthDates, parseStartOfDay, weekDates } from "../src/day";

const hours = (r: { start: Date; end: Date }) => (r.end.getTime() - r.start.getTime()) / 3_600_000;

describe("day range", () => {
  it.each([
    // date, start of day, start (UTC), length in hours
    ["2026-01-15", "04:00", "2026-01-15T03:00:00.000Z", 24],
    ["2026-07-15", "04:00", "2026-07-15T02:00:00.000Z", 24],
    ["2026-03-28", "04:00", "2026-03-28T03:00:00.000Z", 23], // clocks go forward in the night to the 29th
    ["2026-03-29", "04:00", "2026-03-29T02:00:00.000Z", 24],
    ["2026-10-24", "04:00", "2026-10-24T02:00:00.000Z", 25], // and back in the night to the 25th
    ["2026-10-25", "04:00", "2026-10-25T03:00:00.000Z", 24],
    ["2026-03-29", "02:30", "2026-03-29T01:30:00.000Z", 23], // 02:30 does not exist that day: 03:30
    ["2026-01-15", "00:00", "2026-01-14T23:00:00.000Z", 24],
    ["2026-01-15", "23:30", "2026-01-15T22:30:00.000Z", 24],
  ])("%s from %s starts at %s and lasts %d hours", (date, sod, start, length) => {
    const r = dayRange(date, parseStartOfDay(sod)!);
    expect(r.start.toISOString()).toBe(start);
    expect(hours(r)).toBe(length);
    expect(r.end.getTime()).toBe(dayRange(addDays(date, 1), parseStartOfDay(sod)!).start.getTime());
  });

  it.each([
    // moment (UTC), start of day, the day it belongs to
    ["2026-01-15T02:59:59Z", "04:00", "2026-01-14"], // 03:59 local: still yesterday
    ["2026-01-15T03:00:00Z", "04:00", "2026-01-15"], // 04:00 local: the new day
    ["2026-01-15T23:30:00Z", "04:00", "2026-01-15"], // 00:30 local on the 16th
    ["2026-01-15T12:00:00Z", "00:00", "2026-01-15"],
    ["2026-03-29T01:30:00Z", "04:00", "2026-03-28"], // 03:30 local summer time, before 04:00
  ])("%s with the day starting at %s belongs to %s", (moment, sod, expected) => {
    expect(dayOf(new Date(moment), parseStartOfDay(sod)!)).toBe(expected);
  });
});

describe("start of day setting", () => {
  it.each([
    ["04:00", { hour: 4, minute: 0 }],
    ["4:30", { hour: 4, minute: 30 }],
    [" 23:59 ", { hour: 23, minute: 59 }],
    ["24:00", null],
    ["04:60", null],
    ["4", null],
    [4, null],
    [null, null],
  ])("%j reads as %j", (value, expected) => {
    expect(parseStartOfDay(value)).toEqual(expected);
  });
  it("defaults to 04:00", () => expect(DEFAULT_START_OF_DAY).toEqual({ hour: 4, minute: 0 }));
});

describe("weeks and months", () => {
  it("a week runs Monday to Sunday", () => {
    expect(weekDates("2026-01-01")).toEqual(["2025-12-29", "2025-12-30", "2025-12-31", "2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04"]);
    expect(weekDates("2026-01-04")[0]).toBe("2025-12-29");
  });
  it("a month has all its dates", () => {
    expect(monthDates("2028-02-10")).toHaveLength(29);
    expect(monthDates("2026-02-10")).toHaveLength(28);
    expect(monthDates("2026-10-31").at(-1)).toBe("2026-10-31");
  });
});
