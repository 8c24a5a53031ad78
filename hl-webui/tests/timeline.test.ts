import { describe, expect, it } from "vitest";
import { laneRuns } from "../src/views/Timeline";

// What drawing every event in turn, later over earlier, leaves in each whole column.
function painted(starts: number[], ends: number[], colors: string[], [vs, ve]: [number, number], width: number): (string | null)[] {
  const cols: (string | null)[] = new Array(width).fill(null);
  const scale = width / (ve - vs);
  starts.forEach((s, i) => {
    if (ends[i] < vs || s > ve) return;
    const x0 = Math.floor((Math.max(s, vs) - vs) * scale);
    const x1 = Math.ceil((Math.min(ends[i], ve) - vs) * scale);
    for (let x = x0; x < x0 + Math.max(x1 - x0, 1); x++) if (x >= 0 && x < width) cols[x] = colors[i];
  });
  return cols;
}

function fromRuns(starts: number[], ends: number[], colors: string[], view: [number, number], width: number): (string | null)[] {
  const cols: (string | null)[] = new Array(width).fill(null);
  const runs = laneRuns({ starts: Float64Array.from(starts), ends: Float64Array.from(ends), colors }, view, width);
  for (let i = 1; i < runs.length; i++) expect(runs[i].x >= runs[i - 1].x + runs[i - 1].w).toBe(true);
  for (const r of runs) for (let x = r.x; x < r.x + r.w; x++) cols[x] = r.color;
  return cols;
}

describe("a lane's runs of columns", () => {
  // [start, end] of each event in a view of 0-100 over 10 columns, and their colours.
  it.each([
    ["touching events of one colour make one run", [[0, 30], [30, 60]], ["a", "a"]],
    ["a later event covers an earlier one", [[0, 100], [40, 50]], ["long", "short"]],
    ["events far shorter than a column, even of no length, still show", [[55, 55.1], [70, 70]], ["tiny", "none"]],
    ["events beyond the view are left out, those across its ends are cut", [[-50, 15], [95, 300], [200, 300]], ["left", "right", "gone"]],
    ["a time that does not read draws nothing", [[NaN, NaN], [10, 20]], ["bad", "good"]],
    ["many events in one column: the last wins", [[50, 50.5], [50.5, 51], [51, 51.5]], ["x", "y", "z"]],
  ])("%s", (_, spans, colors) => {
    const starts = spans.map((s) => s[0]);
    const ends = spans.map((s) => s[1]);
    expect(fromRuns(starts, ends, colors, [0, 100], 10)).toEqual(painted(starts, ends, colors, [0, 100], 10));
  });

  it("match drawing every event over a day of random events, whole and zoomed", () => {
    let seed = 7;
    const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const starts: number[] = [];
    const ends: number[] = [];
    const colors: string[] = [];
    for (let t = 0; t < 86_400_000; ) {
      const d = rand() < 0.05 ? rand() * 3_600_000 : rand() * 20_000;
      starts.push(t);
      ends.push(t + d);
      colors.push(["a", "b", "c"][Math.floor(rand() * 3)]);
      t += rand() < 0.1 ? d * rand() : d; // some overlap the next
    }
    for (const [view, width] of [[[0, 86_400_000], 1213], [[36_000_000, 39_600_000], 900], [[0, 86_400_000], 100]] as [[number, number], number][])
      expect(fromRuns(starts, ends, colors, view, width)).toEqual(painted(starts, ends, colors, view, width));
  });
});
