// The day's timeline: one lane per bucket of this host, drawn on canvases (a day can hold
// tens of thousands of events). Window events are coloured by category, AFK events by
// status; hovering shows the event under the pointer; an hour can be zoomed into.
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Bucket, Event } from "../api";
import type { ClassSetting } from "../classes";
import { pathText } from "../classes";
import { formatClock, formatDuration } from "../format";
import { categoryColors, categoryOf } from "../summary";

export interface Lane {
  bucket: Bucket;
  events: Event[];
  categorised: boolean;
}

interface Prepared {
  lane: Lane;
  starts: Float64Array; // ms since the epoch, ascending
  ends: Float64Array;
  events: Event[];
  colors: string[];
}

const LANE_HEIGHT = 26;
const HOUR = 3_600_000;

const byTime = (a: Event, b: Event) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0);

// The events by start time: the list itself when it is in that order already, as the server's are.
function inOrder(events: Event[]): Event[] {
  for (let i = 1; i < events.length; i++) if (byTime(events[i - 1], events[i]) > 0) return events.slice().sort(byTime);
  return events;
}

function prepare(lane: Lane, rules: readonly ClassSetting[]): Prepared {
  const events = inOrder(lane.events);
  const starts = new Float64Array(events.length);
  const ends = new Float64Array(events.length);
  const colors: string[] = new Array(events.length);
  const colorOf = lane.categorised ? categoryColors(rules) : null;
  const afk = lane.bucket.type === "afkstatus";
  for (let i = 0; i < events.length; i++) {
    const e = events[i];
    starts[i] = Date.parse(e.timestamp);
    ends[i] = starts[i] + Math.max(0, e.duration) * 1000;
    if (colorOf) colors[i] = colorOf(e.data);
    else if (afk) colors[i] = e.data.status === "not-afk" ? "#59a14f" : "#d5d9de";
    else colors[i] = "#7a8fb8";
  }
  return { lane, starts, ends, events, colors };
}

// The whole columns each event in view covers from view[0] to view[1] over `width` pixels:
// w of them from x0 on, at least one (events that touch leave no hairline gaps between them).
// Events whose time does not read are left out.
function eachSpan(
  p: Pick<Prepared, "starts" | "ends">,
  view: [number, number],
  width: number,
  lastFirst: boolean,
  f: (i: number, x0: number, w: number) => void,
) {
  const [vs, ve] = view;
  const scale = width / (ve - vs);
  const n = p.starts.length;
  for (let k = 0; k < n; k++) {
    const i = lastFirst ? n - 1 - k : k;
    if (p.ends[i] < vs || p.starts[i] > ve) continue;
    const x0 = Math.floor((Math.max(p.starts[i], vs) - vs) * scale);
    const x1 = Math.ceil((Math.min(p.ends[i], ve) - vs) * scale);
    const w = Math.max(x1 - x0, 1);
    if (!Number.isNaN(x0 + w)) f(i, x0, w);
  }
}

export interface Run {
  x: number;
  w: number;
  color: string;
}

// What drawing a lane's events in turn leaves, as runs of columns of one colour: each column
// shows the last event drawn over it. Where a CSS pixel is a whole number of device pixels,
// drawing the runs paints just what drawing every event paints, with far fewer rectangles.
export function laneRuns(p: Pick<Prepared, "starts" | "ends" | "colors">, view: [number, number], width: number): Run[] {
  const owner = new Int32Array(width).fill(-1);
  // From column x on, the first column no later event holds (width: none).
  const free = Int32Array.from({ length: width + 1 }, (_, x) => x);
  const firstFree = (x: number) => {
    while (free[x] !== x) x = free[x] = free[free[x]];
    return x;
  };
  eachSpan(p, view, width, true, (i, x0, w) => {
    const end = Math.min(x0 + w, width);
    for (let x = x0 < end ? firstFree(x0) : end; x < end; x = firstFree(x + 1)) {
      owner[x] = i;
      free[x] = x + 1;
    }
  });
  const runs: Run[] = [];
  for (let x = 0; x < width; ) {
    let e = x + 1;
    if (owner[x] >= 0) {
      const color = p.colors[owner[x]];
      while (e < width && owner[e] >= 0 && p.colors[owner[e]] === color) e++;
      runs.push({ x, w: e - x, color });
    }
    x = e;
  }
  return runs;
}

// Index of the event at time t, or of the nearest one within `slack` ms; -1 when none.
export function eventAt(starts: Float64Array, ends: Float64Array, t: number, slack: number): number {
  let lo = 0,
    hi = starts.length - 1,
    found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid] <= t) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  let best = -1,
    bestGap = slack;
  for (let i = Math.max(0, found - 3); i <= Math.min(starts.length - 1, found + 1); i++) {
    if (i < 0) continue;
    const gap = t < starts[i] ? starts[i] - t : t > ends[i] ? t - ends[i] : 0;
    if (gap <= bestGap) {
      best = i;
      bestGap = gap;
    }
  }
  return best;
}

function LaneCanvas({ p, view, width, onHover }: { p: Prepared; view: [number, number]; width: number; onHover: (h: Hover | null) => void }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useLayoutEffect(() => {
    const canvas = ref.current;
    if (!canvas || width <= 0) return;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(LANE_HEIGHT * dpr);
    const g = canvas.getContext("2d");
    if (!g) return;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, width, LANE_HEIGHT);
    g.fillStyle = "#f3f4f6";
    g.fillRect(0, 0, width, LANE_HEIGHT);
    if (Number.isInteger(dpr)) {
      for (const r of laneRuns(p, view, width)) {
        g.fillStyle = r.color;
        g.fillRect(r.x, 3, r.w, LANE_HEIGHT - 6);
      }
    } else {
      // Device pixels that are parts of CSS pixels are blended at the edges of each rectangle,
      // so every event is drawn as it is.
      eachSpan(p, view, width, false, (i, x0, w) => {
        g.fillStyle = p.colors[i];
        g.fillRect(x0, 3, w, LANE_HEIGHT - 6);
      });
    }
  }, [p, view[0], view[1], width]);

  const hover = (ev: MouseEvent) => {
    const rect = (ev.currentTarget as HTMLCanvasElement).getBoundingClientRect();
    const x = ev.clientX - rect.left;
    const [vs, ve] = view;
    const msPerPx = (ve - vs) / width;
    const i = eventAt(p.starts, p.ends, vs + x * msPerPx, 3 * msPerPx);
    onHover(i < 0 ? null : { lane: p, index: i, x: ev.clientX - rect.left, y: ev.clientY - rect.top + rect.top });
  };
  return <canvas ref={ref} class="lane-canvas" style={{ width: `${width}px`, height: `${LANE_HEIGHT}px` }} onMouseMove={hover} onMouseLeave={() => onHover(null)} />;
}

interface Hover {
  lane: Prepared;
  index: number;
  x: number;
  y: number;
}

function HoverBox({ h }: { h: Hover }) {
  const e = h.lane.events[h.index];
  const start = new Date(h.lane.starts[h.index]);
  const rows: [string, string][] = [];
  if (h.lane.lane.categorised) {
    rows.push(["App", String(e.data.app ?? "")], ["Title", String(e.data.title ?? "")], ["Category", pathText(categoryOf(e.data))]);
  } else {
    for (const [k, v] of Object.entries(e.data).slice(0, 6)) rows.push([k, typeof v === "string" ? v : JSON.stringify(v)]);
  }
  return (
    <div class="hoverbox" style={{ left: `${Math.min(h.x + 12, 900)}px` }} role="tooltip">
      {rows.map(([k, v]) => (
        <div>
          <b>{k}:</b> <span class="hv">{v}</span>
        </div>
      ))}
      <div>
        <b>Time:</b> {formatClock(start, true)}, {formatDuration(e.duration)}
      </div>
    </div>
  );
}

export function Timeline({ lanes, range, rules }: { lanes: Lane[]; range: { start: Date; end: Date }; rules: readonly ClassSetting[] }) {
  const [zoom, setZoom] = useState<number | null>(null); // start of the zoomed hour, ms
  const [hover, setHover] = useState<{ lane: number; h: Hover } | null>(null);
  const [width, setWidth] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const prepared = useMemo(() => lanes.map((l) => prepare(l, rules)), [lanes, rules]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setWidth(Math.max(100, Math.floor(el.clientWidth)));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const s = range.start.getTime();
  const e = range.end.getTime();
  const hours: number[] = [];
  for (let t = s; t < e; t += HOUR) hours.push(t);
  const view: [number, number] = zoom === null ? [s, e] : [zoom, Math.min(zoom + HOUR, e)];
  const ticks: number[] = [];
  const step = zoom === null ? HOUR : 5 * 60_000;
  for (let t = view[0]; t < view[1]; t += step) ticks.push(t);

  if (lanes.length === 0) return <p class="muted">No buckets for this host.</p>;
  return (
    <div class="timeline" data-testid="timeline">
      <div class="tl-controls">
        <label>
          Zoom{" "}
          <select
            aria-label="Zoom"
            value={zoom === null ? "" : String(zoom)}
            onChange={(ev) => {
              const v = (ev.target as HTMLSelectElement).value;
              setZoom(v === "" ? null : Number(v));
              setHover(null);
            }}
          >
            <option value="">Whole day</option>
            {hours.map((h) => (
              <option value={String(h)}>
                {formatClock(new Date(h))}–{formatClock(new Date(Math.min(h + HOUR, e)))}
              </option>
            ))}
          </select>
        </label>
      </div>
      <div class="tl-body">
        <div class="tl-labels">
          <div class="tl-axis-space" />
          {lanes.map((l) => (
            <div class="tl-label" title={`${l.bucket.id} (${l.bucket.type})${l.categorised ? ": active time, by category" : ""}`}>
              {l.bucket.id}
            </div>
          ))}
        </div>
        <div class="tl-lanes" ref={box}>
          <div class="tl-axis">
            {ticks.map((t) => (
              <button
                class="tick"
                style={{ left: `${((t - view[0]) / (view[1] - view[0])) * 100}%` }}
                title={zoom === null ? "Zoom to this hour" : ""}
                onClick={() => zoom === null && setZoom(t)}
              >
                {formatClock(new Date(t))}
              </button>
            ))}
          </div>
          {prepared.map((p, i) => (
            <div class="tl-lane">
              <LaneCanvas p={p} view={view} width={width} onHover={(h) => setHover(h ? { lane: i, h } : null)} />
              {hover && hover.lane === i && <HoverBox h={hover.h} />}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}
