import { expect, it } from "vitest";
import { formatDuration } from "../src/format";

it.each([
  [0, "0:00:00"],
  [0.9, "0:00:00"],
  [-5, "0:00:00"],
  [NaN, "0:00:00"],
  [Infinity, "0:00:00"],
  [45.7, "0:00:45"],
  [60, "0:01:00"],
  [725, "0:12:05"],
  [3600, "1:00:00"],
  [3 * 3600 + 7 * 60 + 59, "3:07:59"],
  [30 * 3600, "30:00:00"],
])("%d seconds read %s", (secs, text) => {
  expect(formatDuration(secs)).toBe(text);
});
