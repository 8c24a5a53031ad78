// The server's REST API as the page uses it. Every call carries the API key from the
// page's address (?token=KEY) when there is one, and fails with an ApiError that says
// what went wrong: the server cannot be reached, it refused the key, or it answered an error.

export type ApiErrorKind = "unreachable" | "unauthorized" | "server";

export class ApiError extends Error {
  constructor(
    readonly kind: ApiErrorKind,
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

// The key from the page's query string; none when absent or empty.
export function tokenFrom(search: string): string | null {
  const t = new URLSearchParams(search).get("token");
  return t ? t : null;
}

export function authHeaders(token: string | null): Record<string, string> {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// The message of an error answer: the "message" member of its JSON body, else the body or
// the status line.
export function errorMessage(status: number, statusText: string, body: string): string {
  try {
    const j = JSON.parse(body);
    if (j && typeof j.message === "string") return j.message;
  } catch {
    /* not JSON */
  }
  const text = body.trim();
  if (text && text.length < 300 && !text.startsWith("<")) return text;
  return `${status} ${statusText}`.trim();
}

export const UNAUTHORIZED_TEXT =
  "The server needs an API key and refused this page's key. Open the dashboard with ?token=<your key> in its address (the desktop window does this for you).";

let token: string | null = typeof location !== "undefined" ? tokenFrom(location.search) : null;
export function setToken(t: string | null): void {
  token = t;
}

const BASE = "/api/0";

export const seg = (s: string) => encodeURIComponent(s);

async function call(method: string, path: string, init: { json?: unknown; form?: FormData } = {}): Promise<Response> {
  const headers: Record<string, string> = authHeaders(token);
  let body: BodyInit | undefined;
  if (init.json !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(init.json);
  } else if (init.form) body = init.form;
  let res: Response;
  try {
    res = await fetch(BASE + path, { method, headers, body, cache: "no-store" });
  } catch {
    throw new ApiError("unreachable", 0, "Cannot reach the server.");
  }
  if (res.ok) return res;
  const text = await res.text().catch(() => "");
  if (res.status === 401) throw new ApiError("unauthorized", 401, UNAUTHORIZED_TEXT);
  throw new ApiError("server", res.status, errorMessage(res.status, res.statusText, text));
}

async function json<T>(method: string, path: string, init?: { json?: unknown }): Promise<T> {
  const res = await call(method, path, init);
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError("server", res.status, "The server's answer was not readable JSON.");
  }
}

export interface Info {
  hostname: string;
  version: string;
  testing: boolean;
  profile: string;
  device_id: string;
}

export interface Bucket {
  id: string;
  type: string;
  client: string;
  hostname: string;
  created: string | null;
  data: Record<string, unknown>;
  metadata: { start: string | null; end: string | null };
  last_updated: string | null;
}

export interface Event {
  id: number | null;
  timestamp: string;
  duration: number;
  data: Record<string, unknown>;
}

export interface Download {
  blob: Blob;
  filename: string;
}

function filenameOf(res: Response, fallback: string): string {
  const cd = res.headers.get("Content-Disposition") ?? "";
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(cd);
  if (!m) return fallback;
  try {
    return decodeURIComponent(m[1]);
  } catch {
    return m[1];
  }
}

async function download(path: string, fallback: string): Promise<Download> {
  const res = await call("GET", path);
  return { blob: await res.blob(), filename: filenameOf(res, fallback) };
}

export const api = {
  info: () => json<Info>("GET", "/info"),
  buckets: () => json<Record<string, Bucket>>("GET", "/buckets/"),
  bucket: (id: string) => json<Bucket>("GET", `/buckets/${seg(id)}`),
  deleteBucket: (id: string) => call("DELETE", `/buckets/${seg(id)}`).then(() => undefined),
  count: (id: string) => json<number>("GET", `/buckets/${seg(id)}/events/count`),
  events: (id: string, q: { limit?: number; end?: string; start?: string }) => {
    const p = new URLSearchParams();
    if (q.limit !== undefined) p.set("limit", String(q.limit));
    if (q.start) p.set("start", q.start);
    if (q.end) p.set("end", q.end);
    return json<Event[]>("GET", `/buckets/${seg(id)}/events?${p}`);
  },
  query: <T = unknown>(periods: string[], lines: string[]) =>
    json<T[]>("POST", "/query/", { json: { timeperiods: periods, query: lines } }),
  settings: () => json<Record<string, unknown>>("GET", "/settings/"),
  setSetting: (key: string, value: unknown) => call("POST", `/settings/${seg(key)}`, { json: value }).then(() => undefined),
  deleteSetting: (key: string) => call("DELETE", `/settings/${seg(key)}`).then(() => undefined),
  exportAll: () => download("/export", "hl-buckets-export.json"),
  exportBucket: (id: string) => download(`/buckets/${seg(id)}/export`, `hl-bucket-export_${id}.json`),
  exportCsv: (id: string) => download(`/buckets/${seg(id)}/export/csv`, `hl-bucket-export_${id}.csv`),
  importFile: (file: Blob, name: string) => {
    const form = new FormData();
    form.append("buckets", file, name);
    return call("POST", "/import", { form }).then(() => undefined);
  },
};

// Hands a downloaded file to the browser as a save. A blob link with a "download"
// attribute is also what the desktop window treats as a download of the page.
export function saveDownload(d: Download): void {
  const url = URL.createObjectURL(d.blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = d.filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
