// One day: total active time, time per category, top applications and titles, and the
// timeline of every bucket of the chosen host. All figures come from one query program.
import { useEffect } from "preact/hooks";
import { api, type Bucket, type Event } from "../api";
import { canonicalParams, type Context } from "../context";
import { addDays, dayOf, dayRange, periodText } from "../day";
import { formatDuration } from "../format";
import { useDrawnMark, useLoad } from "../hooks";
import { dayQuery } from "../query";
import { routeHash } from "../route";
import { categoryTree, type CategoryNode } from "../summary";
import { CategoryChart } from "./CategoryChart";
import { Card, ErrorBox, Freshness } from "./common";
import { Timeline, type Lane } from "./Timeline";

interface DayAnswer {
  duration: number;
  cat_events: Event[];
  app_events: Event[];
  title_events: Event[];
  lanes: Record<string, Event[]>;
}

interface DayData {
  total: number;
  tree: CategoryNode;
  apps: Event[];
  titles: Event[];
  lanes: Lane[];
}

const REFRESH_MS = 60_000;

async function loadDay(ctx: Context, date: string): Promise<DayData | null> {
  const params = canonicalParams(ctx);
  if (!params) return null;
  const lanes: Bucket[] = ctx.host.lanes;
  const [answer] = await api.query<DayAnswer>(
    [periodText(dayRange(date, ctx.startOfDay))],
    dayQuery(
      params,
      lanes.map((b) => b.id),
    ),
  );
  return {
    total: answer.duration,
    tree: categoryTree(answer.cat_events ?? []),
    apps: answer.app_events ?? [],
    titles: answer.title_events ?? [],
    lanes: lanes.map((b, i) => ({ bucket: b, events: answer.lanes?.[String(i)] ?? [], categorised: b === ctx.host.window })),
  };
}

function TopList({ events, label }: { events: Event[]; label: (e: Event) => string }) {
  if (events.length === 0) return <p class="muted">Nothing recorded.</p>;
  const max = events[0].duration || 1;
  return (
    <ol class="toplist">
      {events.slice(0, 10).map((e) => (
        <li>
          <span class="bar" style={{ width: `${(100 * e.duration) / max}%` }} />
          <span class="label" title={label(e)}>
            {label(e)}
          </span>
          <span class="dur">{formatDuration(e.duration)}</span>
        </li>
      ))}
    </ol>
  );
}

const text = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

export function DayView({ ctx, date }: { ctx: Context; date: string }) {
  const load = useLoad(() => loadDay(ctx, date), [ctx, date]);
  const today = dayOf(new Date(), ctx.startOfDay);
  const isToday = date === today;

  // Refresh the current day every minute while the page is visible, and at once when it
  // becomes visible after being hidden for longer than that.
  useEffect(() => {
    if (!isToday) return;
    const timer = setInterval(() => document.visibilityState === "visible" && load.reload(), REFRESH_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible" && load.updated && Date.now() - load.updated.getTime() > REFRESH_MS) load.reload();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [isToday, load.reload, load.updated]);

  useDrawnMark("hl-day-drawn", load);

  const d = load.data;
  return (
    <div class={`day ${load.stale ? "is-stale" : ""}`}>
      <div class="toolbar">
        <a class="button" href={routeHash({ view: "day", date: addDays(date, -1) })} aria-label="Previous day">
          ←
        </a>
        <input
          type="date"
          value={date}
          aria-label="Day"
          onChange={(e) => {
            const v = (e.target as HTMLInputElement).value;
            if (v) location.hash = routeHash({ view: "day", date: v });
          }}
        />
        <a class="button" href={routeHash({ view: "day", date: addDays(date, 1) })} aria-label="Next day">
          →
        </a>
        {!isToday && (
          <a class="button" href={routeHash({ view: "day", date: today })}>
            Today
          </a>
        )}
        <Freshness updated={load.updated} stale={load.stale} loading={load.loading} />
      </div>
      {load.error && <ErrorBox error={load.error} what="The day's figures could not be computed" />}
      {ctx.classes.ok === false && (
        <div class="warning">
          The stored category rules are invalid ({ctx.classes.error}); the built-in rules are used. <a href="#/categories">Replace them</a>.
        </div>
      )}
      {load.data === null && !load.loading && !load.error && (
        <p class="muted">
          There is no window bucket for the host {ctx.hostName}: nothing has recorded active windows here yet.
        </p>
      )}
      {d && (
        <>
          <div class="day-cols">
            <div class="col">
              <Card title="Active time" class="total">
                <div class="big" data-testid="total">
                  {formatDuration(d.total)}
                </div>
                {!ctx.host.afk && <p class="muted">No AFK bucket: all window time counts as active.</p>}
              </Card>
              <Card title="Top applications">
                <TopList events={d.apps} label={(e) => text(e.data.app)} />
              </Card>
              <Card title="Top window titles">
                <TopList events={d.titles} label={(e) => `${text(e.data.title)} — ${text(e.data.app)}`} />
              </Card>
            </div>
            <div class="col">
              <Card title="Categories" class="cats">
                <CategoryChart tree={d.tree} rules={ctx.rules} />
              </Card>
            </div>
          </div>
          <Card title="Timeline" class="wide">
            <Timeline lanes={d.lanes} range={dayRange(date, ctx.startOfDay)} rules={ctx.rules} />
          </Card>
        </>
      )}
    </div>
  );
}
