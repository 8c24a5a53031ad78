// A week or a month: time per top-level category for each day, as stacked bars; one query
// with one period per day.
import { api, type Event } from "../api";
import { canonicalParams, type Context } from "../context";
import { addDays, addMonths, dayRange, monthDates, periodText, weekDates } from "../day";
import { formatDuration } from "../format";
import { useDrawnMark, useLoad } from "../hooks";
import { rangeQuery } from "../query";
import { routeHash } from "../route";
import { categoryColor, topLevelSeconds } from "../summary";
import { Card, ErrorBox, Freshness } from "./common";

interface DayTotals {
  date: string;
  total: number;
  byCategory: Map<string, number>;
}

async function loadRange(ctx: Context, dates: string[]): Promise<DayTotals[] | null> {
  const params = canonicalParams(ctx);
  if (!params) return null;
  // One request for all the days: the server runs the periods of a request side by side, and
  // they share the work that does not depend on the day (the same windows categorised again).
  const answers = await api.query<{ duration: number; cat_events: Event[] }>(
    dates.map((d) => periodText(dayRange(d, ctx.startOfDay))),
    rangeQuery(params),
  );
  return dates.map((date, i) => ({
    date,
    total: answers[i]?.duration ?? 0,
    byCategory: topLevelSeconds(answers[i]?.cat_events ?? []),
  }));
}

const WEEKDAY = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];

function Bars({ days, order, colors }: { days: DayTotals[]; order: string[]; colors: Map<string, string> }) {
  const W = 1000,
    H = 300,
    left = 48,
    bottom = 26,
    top = 8;
  const max = Math.max(3600, ...days.map((d) => d.total));
  const hours = Math.ceil(max / 3600);
  const stepH = hours > 12 ? 4 : hours > 6 ? 2 : 1;
  const y = (secs: number) => top + (H - top - bottom) * (1 - secs / (hours * 3600));
  const slot = (W - left) / days.length;
  const bw = Math.max(2, slot * 0.7);
  const grid: number[] = [];
  for (let h = 0; h <= hours; h += stepH) grid.push(h);
  return (
    <svg class="bars" viewBox={`0 0 ${W} ${H}`} role="img" aria-label="Time per category per day" data-testid="range-bars">
      {grid.map((h) => (
        <g>
          <line x1={left} x2={W} y1={y(h * 3600)} y2={y(h * 3600)} class="gridline" />
          <text x={left - 6} y={y(h * 3600) + 4} class="axis" text-anchor="end">
            {h}h
          </text>
        </g>
      ))}
      {days.map((d, i) => {
        let acc = 0;
        const x = left + i * slot + (slot - bw) / 2;
        const label = days.length <= 7 ? `${WEEKDAY[i]} ${d.date.slice(8)}` : d.date.slice(8);
        return (
          <a href={routeHash({ view: "day", date: d.date })}>
            <title>{`${d.date}: ${formatDuration(d.total)}`}</title>
            {order.map((cat) => {
              const secs = d.byCategory.get(cat) ?? 0;
              if (secs <= 0) return null;
              const y0 = y(acc + secs);
              const h = y(acc) - y0;
              acc += secs;
              return <rect x={x} y={y0} width={bw} height={Math.max(h, 0.5)} fill={colors.get(cat)} />;
            })}
            <text x={x + bw / 2} y={H - 8} class="axis" text-anchor="middle">
              {label}
            </text>
          </a>
        );
      })}
    </svg>
  );
}

export function RangeView({ ctx, date, kind }: { ctx: Context; date: string; kind: "week" | "month" }) {
  const dates = kind === "week" ? weekDates(date) : monthDates(date);
  const load = useLoad(() => loadRange(ctx, dates), [ctx, dates[0], kind]);
  const prev = kind === "week" ? addDays(dates[0], -7) : addMonths(dates[0], -1);
  const next = kind === "week" ? addDays(dates[0], 7) : addMonths(dates[0], 1);
  const totals = new Map<string, number>();
  for (const d of load.data ?? []) for (const [c, s] of d.byCategory) totals.set(c, (totals.get(c) ?? 0) + s);
  const order = [...totals.entries()].sort((a, b) => b[1] - a[1]).map(([c]) => c);
  const colors = new Map(order.map((c) => [c, categoryColor([c], ctx.rules)]));
  const sum = (load.data ?? []).reduce((a, d) => a + d.total, 0);
  useDrawnMark("hl-range-drawn", load);
  const title = kind === "week" ? `Week of ${dates[0]}` : dates[0].slice(0, 7);
  return (
    <div class={`range ${load.stale ? "is-stale" : ""}`}>
      <div class="toolbar">
        <a class="button" href={routeHash({ view: kind, date: prev })} aria-label={`Previous ${kind}`}>
          ←
        </a>
        <strong class="range-title">{title}</strong>
        <a class="button" href={routeHash({ view: kind, date: next })} aria-label={`Next ${kind}`}>
          →
        </a>
        <Freshness updated={load.updated} stale={load.stale} loading={load.loading} />
      </div>
      {load.error && <ErrorBox error={load.error} what={`The ${kind}'s figures could not be computed`} />}
      {load.data && (
        <Card title={`Time per category per day — ${formatDuration(sum)} in all`} class="wide">
          <Bars days={load.data} order={order} colors={colors} />
          <ul class="legend">
            {order.slice(0, 30).map((c) => (
              <li>
                <span class="swatch" style={{ background: colors.get(c) }} />
                {c} <span class="muted">{formatDuration(totals.get(c) ?? 0)}</span>
              </li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}
