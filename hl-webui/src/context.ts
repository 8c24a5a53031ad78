// What every view needs to know first: the server's host, its buckets and the page's
// settings, read once and again after an edit.
import { api, type Bucket, type Info } from "./api";
import { readClasses, rulesInForce, type ClassSetting, type ReadResult } from "./classes";
import { DEFAULT_START_OF_DAY, parseStartOfDay, type StartOfDay } from "./day";
import type { CanonicalParams } from "./query";

export const START_OF_DAY_KEY = "start_of_day";

export interface HostBuckets {
  window: Bucket | null;
  afk: Bucket | null;
  lanes: Bucket[]; // every bucket of the host, window first, then AFK, then the others by id
}

export interface Context {
  info: Info;
  buckets: Record<string, Bucket>;
  hostName: string; // the host the day, week and month views count
  hosts: string[]; // every host they can count: this one first, then those with a window bucket
  host: HostBuckets;
  settings: Record<string, unknown>;
  classes: ReadResult<ClassSetting[]>; // the stored value as read
  rules: ClassSetting[]; // the rules in force
  startOfDay: StartOfDay;
  startOfDayInvalid: boolean;
  alwaysActivePattern: string | null;
  alwaysActiveInvalid: boolean;
}

function pick(list: Bucket[], type: string, preferred: string): Bucket | null {
  const of = list.filter((b) => b.type === type);
  return of.find((b) => b.id === preferred) ?? of[0] ?? null;
}

export function hostBuckets(buckets: Record<string, Bucket>, host: string): HostBuckets {
  const mine = Object.values(buckets)
    .filter((b) => b.hostname === host)
    .sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const window = pick(mine, "currentwindow", `hl-watcher-window_${host}`);
  const afk = pick(mine, "afkstatus", `hl-watcher-afk_${host}`);
  const lanes = [window, afk, ...mine.filter((b) => b !== window && b !== afk)].filter((b): b is Bucket => b !== null);
  return { window, afk, lanes };
}

// This host, then every other host with a window bucket (synced copies carry their origin's
// host name), by name.
export function hostsOf(buckets: Record<string, Bucket>, own: string): string[] {
  const others = new Set<string>();
  for (const b of Object.values(buckets)) if (b.type === "currentwindow" && b.hostname !== own) others.add(b.hostname);
  return [own, ...[...others].sort()];
}

// The same context with the views counting another host's buckets.
export function withHost(ctx: Context, host: string): Context {
  if (host === ctx.hostName || !ctx.hosts.includes(host)) return ctx;
  return { ...ctx, hostName: host, host: hostBuckets(ctx.buckets, host) };
}

// When a bucket last received time: the end of its newest event, which the server keeps in
// the bucket's metadata; the bucket's own last_updated when the server gives one instead.
export function lastUpdated(b: Bucket): string | null {
  return b.metadata?.end ?? b.last_updated ?? null;
}

// The always-active pattern: a text, trimmed; blank means none.
export function readAlwaysActive(v: unknown): { value: string | null; invalid: boolean } {
  if (v === undefined || v === null) return { value: null, invalid: false };
  if (typeof v !== "string") return { value: null, invalid: true };
  const t = v.trim();
  return { value: t ? t : null, invalid: false };
}

export function contextFrom(info: Info, buckets: Record<string, Bucket>, settings: Record<string, unknown>): Context {
  const classes = readClasses(settings["classes"]);
  const sodRaw = settings[START_OF_DAY_KEY];
  const sod = parseStartOfDay(sodRaw);
  const aa = readAlwaysActive(settings["always_active_pattern"]);
  return {
    info,
    buckets,
    hostName: info.hostname,
    hosts: hostsOf(buckets, info.hostname),
    host: hostBuckets(buckets, info.hostname),
    settings,
    classes,
    rules: rulesInForce(classes),
    startOfDay: sod ?? DEFAULT_START_OF_DAY,
    startOfDayInvalid: sodRaw !== undefined && sodRaw !== null && sod === null,
    alwaysActivePattern: aa.value,
    alwaysActiveInvalid: aa.invalid,
  };
}

async function readContext(): Promise<Context> {
  const [info, buckets, settings] = await Promise.all([api.info(), api.buckets(), api.settings()]);
  return contextFrom(info, buckets, settings);
}

let early: Promise<Context> | null = null;

// Asks for the context ahead of the page's first render (every view waits for it before it can
// ask for its own data); the next loadContext() takes that answer.
export function startLoadingContext(): void {
  early = readContext();
}

export function loadContext(): Promise<Context> {
  const p = early ?? readContext();
  early = null;
  return p;
}

export function canonicalParams(ctx: Context): CanonicalParams | null {
  if (!ctx.host.window) return null;
  return {
    windowBucket: ctx.host.window.id,
    afkBucket: ctx.host.afk?.id ?? null,
    alwaysActivePattern: ctx.alwaysActivePattern,
    rules: ctx.rules,
  };
}
