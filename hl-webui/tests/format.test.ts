import { expect, it } from "vitest";
import { formatDuration } from "../src/format";

it.each([
  [0, "0s"],
  [0.9, "0s"],
  [-5, "0s"],
  [NaN, "0s"],
  [Infinity, "0s"],
  [45.7, "45s"],
  [60, "1m 00s"],
  [725, "12m 05s"],
  [3600, "1h 00m"],
  [3 * 3600 + 7 * 60 + 59, "3h 07m"],
  [30 * 3600, "30h 00m"],
])("%d seconds read %s", (secs, text) => {
  expect(formatDuration(secs)).toBe(text);
});
