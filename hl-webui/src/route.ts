// The page's views and their addresses: "#/day/2026-12-27", "#/week/...", "#/month/...",
// "#/buckets", "#/buckets/<id>", "#/categories", "#/privacy", "#/settings". The query
// string (and its token) is left alone.
import { isDate } from "./day";

export type View = "day" | "week" | "month" | "buckets" | "categories" | "privacy" | "settings";

export interface Route {
  view: View;
  date: string | null;
  bucket: string | null;
}

const VIEWS: View[] = ["day", "week", "month", "buckets", "categories", "privacy", "settings"];

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, "").split("/");
  const view = VIEWS.includes(parts[0] as View) ? (parts[0] as View) : "day";
  const rest = parts.slice(1).join("/");
  if (view === "buckets") {
    let bucket: string | null = null;
    try {
      bucket = rest ? decodeURIComponent(rest) : null;
    } catch {
      bucket = null;
    }
    return { view, date: null, bucket };
  }
  return { view, date: isDate(rest) ? rest : null, bucket: null };
}

export function routeHash(r: Partial<Route> & { view: View }): string {
  if (r.view === "buckets" && r.bucket) return `#/buckets/${encodeURIComponent(r.bucket)}`;
  if (r.date && (r.view === "day" || r.view === "week" || r.view === "month")) return `#/${r.view}/${r.date}`;
  return `#/${r.view}`;
}
