// The page: header with the views, the connection banner, and the view the address names.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "./api";
import { useConnection } from "./connection";
import { loadContext, withHost } from "./context";
import { dayOf } from "./day";
import { useLoad } from "./hooks";
import { parseRoute, routeHash, type Route, type View } from "./route";
import { BucketsView } from "./views/BucketsView";
import { CategoriesView } from "./views/CategoriesView";
import { DayView } from "./views/DayView";
import { PrivacyView } from "./views/PrivacyView";
import { RangeView } from "./views/RangeView";
import { SettingsView } from "./views/SettingsView";
import { ErrorBox } from "./views/common";

function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const on = () => setRoute(parseRoute(location.hash));
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return route;
}

const PROBE_MS = 5000;
const HOST_KEY = "hl-host";

const NAV: [View, string][] = [
  ["day", "Day"],
  ["week", "Week"],
  ["month", "Month"],
  ["buckets", "Buckets"],
  ["categories", "Categories"],
  ["privacy", "Privacy"],
  ["settings", "Settings"],
];

export function App() {
  const route = useRoute();
  const conn = useConnection();
  const ctx = useLoad(loadContext, []);
  // Settings and buckets may change through other clients: read them again on every move.
  const where = `${route.view}/${route.date}/${route.bucket}`;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) first.current = false;
    else ctx.reload();
  }, [where]);
  // The host the views count: this one unless another was chosen in this tab.
  const [chosenHost, setChosenHost] = useState<string | null>(() => sessionStorage.getItem(HOST_KEY));
  const chooseHost = (h: string) => {
    sessionStorage.setItem(HOST_KEY, h);
    setChosenHost(h);
  };
  const c = ctx.data && chosenHost ? withHost(ctx.data, chosenHost) : ctx.data;
  const date = route.date ?? (c ? dayOf(new Date(), c.startOfDay) : null);

  // Retry: read the context again and mount the view anew, so that it loads its data again.
  const [attempt, setAttempt] = useState(0);
  const retry = () => {
    ctx.reload();
    setAttempt((n) => n + 1);
  };
  // While the server cannot be reached, look for it every few seconds and retry once it answers.
  useEffect(() => {
    if (conn.kind !== "unreachable") return;
    const timer = setInterval(() => {
      api.info().then(retry, () => undefined);
    }, PROBE_MS);
    return () => clearInterval(timer);
  }, [conn.kind]);

  let body = null;
  if (c && date) {
    if (route.view === "day") body = <DayView ctx={c} date={date} />;
    else if (route.view === "week" || route.view === "month") body = <RangeView ctx={c} date={date} kind={route.view} />;
    else if (route.view === "buckets") body = <BucketsView ctx={c} bucket={route.bucket} onChange={ctx.reload} />;
    else if (route.view === "categories") body = <CategoriesView ctx={c} onChange={ctx.reload} />;
    else if (route.view === "privacy") body = <PrivacyView ctx={c} onChange={ctx.reload} />;
    else body = <SettingsView ctx={c} onChange={ctx.reload} />;
  } else if (ctx.loading) body = <p class="muted">Loading…</p>;
  else if (ctx.error && ctx.error.kind === "server") body = <ErrorBox error={ctx.error} />;

  return (
    <div class="page">
      <header class="top">
        <a class="brand" href={routeHash({ view: "day" })}>
          Hourloom
        </a>
        <nav>
          {NAV.map(([v, label]) => (
            <a class={route.view === v ? "active" : ""} href={routeHash({ view: v, date: route.date })}>
              {label}
            </a>
          ))}
        </nav>
        {c && c.hosts.length > 1 ? (
          <select
            class="host"
            aria-label="Host"
            title="The host whose time the views count"
            value={c.hostName}
            onChange={(e) => chooseHost((e.target as HTMLSelectElement).value)}
          >
            {c.hosts.map((h) => (
              <option value={h}>{h === c.info.hostname ? `${h} (this host)` : h}</option>
            ))}
          </select>
        ) : (
          <span class="host" title="The server's host">
            {c ? c.info.hostname : ""}
          </span>
        )}
      </header>
      {conn.kind !== "ok" && (
        <div class={`banner ${conn.kind}`} role="alert">
          <strong>{conn.kind === "unreachable" ? "Cannot reach the server." : "Not authorised."}</strong>{" "}
          {conn.kind === "unreachable"
            ? "The Hourloom server is not answering: it may be stopped or restarting."
            : conn.message}{" "}
          <button onClick={retry}>Retry</button>
        </div>
      )}
      <main key={attempt}>{body}</main>
    </div>
  );
}
