// The day's timeline: one lane per bucket of this host, drawn on canvases (a day can hold
// tens of thousands of events). Window events are coloured by category, AFK events by
// status; hovering shows the event under the pointer; an hour can be zoomed into.
import { useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { Bucket, Event } from "../api";
import type { ClassSetting } from "../classes";
import { pathText } from "../classes";
import { formatClock, formatDuration } from "../format";
import { categoryColor, categoryOf } from "../summary";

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

function prepare(lane: Lane, rules: readonly ClassSetting[]): Prepared {
  const events = lane.events.slice().sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
  const starts = new Float64Array(events.length);
  const ends = new Float64Array(events.length);
  const colors: string[] = new Array(events.length);
  const cache = new Map<string, string>();
  const afk = lane.bucket.type === "afkstatus";
  events.forEach((e, i) => {
    starts[i] = Date.parse(e.timestamp);
    ends[i] = starts[i] + Math.max(0, e.duration) * 1000;
    if (lane.categorised) {
      const path = categoryOf(e.data);
      const key = pathText(path);
      let c = cache.get(key);
      if (!c) cache.set(key, (c = categoryColor(path, rules)));
      colors[i] = c;
    } else if (afk) colors[i] = e.data.status === "not-afk" ? "#59a14f" : "#d5d9de";
    else colors[i] = "#7a8fb8";
  });
  return { lane, starts, ends, events, colors };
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
    const [vs, ve] = view;
    const scale = width / (ve - vs);
    for (let i = 0; i < p.events.length; i++) {
      if (p.ends[i] < vs || p.starts[i] > ve) continue;
      // Whole pixels: events that touch must not leave hairline gaps between them.
      const x0 = Math.floor((Math.max(p.starts[i], vs) - vs) * scale);
      const x1 = Math.ceil((Math.min(p.ends[i], ve) - vs) * scale);
      g.fillStyle = p.colors[i];
      g.fillRect(x0, 3, Math.max(x1 - x0, 1), LANE_HEIGHT - 6);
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
