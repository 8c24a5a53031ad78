// Reading the server's answers into what the views draw.
import type { Event } from "./api";
import type { ClassSetting } from "./classes";
import { PATH_SEP } from "./classes";

export interface CategoryNode {
  name: string;
  path: string[];
  own: number; // seconds categorised exactly here
  total: number; // own plus every descendant
  children: CategoryNode[];
}

// The path of an event's "$category": a list of names, a joined text, else "Unknown".
export function categoryOf(data: Record<string, unknown> | undefined): string[] {
  const c = data?.["$category"];
  if (typeof c === "string") return c.split(PATH_SEP);
  if (Array.isArray(c)) {
    const names = c.filter((n): n is string => typeof n === "string");
    if (names.length) return names;
  }
  return ["Unknown"];
}

// The category tree of merged per-category events, children sorted by total, longest first.
export function categoryTree(catEvents: Event[]): CategoryNode {
  const root: CategoryNode = { name: "", path: [], own: 0, total: 0, children: [] };
  const index = new Map<string, CategoryNode>();
  for (const e of catEvents) {
    const secs = Number.isFinite(e.duration) ? e.duration : 0;
    const path = categoryOf(e.data);
    let node = root;
    node.total += secs;
    for (let i = 0; i < path.length; i++) {
      const key = path.slice(0, i + 1).join("\u0000");
      let child = index.get(key);
      if (!child) {
        child = { name: path[i], path: path.slice(0, i + 1), own: 0, total: 0, children: [] };
        index.set(key, child);
        node.children.push(child);
      }
      child.total += secs;
      node = child;
    }
    node.own += secs;
  }
  const sort = (n: CategoryNode) => {
    n.children.sort((a, b) => b.total - a.total);
    n.children.forEach(sort);
  };
  sort(root);
  return root;
}

// Seconds per top-level category of merged per-category events.
export function topLevelSeconds(catEvents: Event[]): Map<string, number> {
  const out = new Map<string, number>();
  for (const e of catEvents) {
    const top = categoryOf(e.data)[0];
    out.set(top, (out.get(top) ?? 0) + (Number.isFinite(e.duration) ? e.duration : 0));
  }
  return out;
}

const PALETTE = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1", "#edc948", "#76b7b2", "#ff9da7", "#9c755f", "#86bcb6"];
const NEUTRAL = "#b8bcc2";

function hash(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619);
  return h >>> 0;
}

const COLOR_RE = /^#[0-9a-fA-F]{3}([0-9a-fA-F]{3})?$/;

// Mixes a "#rrggbb" colour with white; `amount` 0 keeps it, 1 gives white.
function lighten(color: string, amount: number): string {
  if (color.length !== 7) return color;
  const c = [1, 3, 5].map((i) => parseInt(color.slice(i, i + 2), 16));
  return `#${c.map((v) => Math.round(v + (255 - v) * amount).toString(16).padStart(2, "0")).join("")}`;
}

// A colour per category: the rule's own `data.color` when it is one; else the palette
// colour of its top-level name (by the order in which the rules name top-level categories,
// so the colours stay put from day to day), lighter for each level below. Uncategorised
// time is grey.
interface ColorIndex {
  byPath: Map<string, string>; // colours the rules set themselves, by joined path
  tops: Map<string, number>; // top-level names in the order the rules name them
}
const indexes = new WeakMap<readonly ClassSetting[], ColorIndex>();

function colorIndex(rules: readonly ClassSetting[]): ColorIndex {
  let ix = indexes.get(rules);
  if (ix) return ix;
  ix = { byPath: new Map(), tops: new Map() };
  for (const r of rules) {
    const color = (r.data as { color?: unknown } | undefined)?.color;
    const key = r.name.join(PATH_SEP);
    if (typeof color === "string" && COLOR_RE.test(color) && !ix.byPath.has(key)) ix.byPath.set(key, color);
    if (r.name.length && !ix.tops.has(r.name[0])) ix.tops.set(r.name[0], ix.tops.size);
  }
  indexes.set(rules, ix);
  return ix;
}

export function categoryColor(path: string[], rules: readonly ClassSetting[] = []): string {
  const ix = colorIndex(rules);
  for (let n = path.length; n > 0; n--) {
    const color = ix.byPath.get(path.slice(0, n).join(PATH_SEP));
    if (color) return n === path.length ? color : lighten(color, 0.25 * (path.length - n));
  }
  if (path.length === 0 || path[0] === "Uncategorized" || path[0] === "Unknown") return NEUTRAL;
  const i = ix.tops.get(path[0]);
  const base = PALETTE[(i ?? hash(path[0])) % PALETTE.length];
  return lighten(base, Math.min(0.6, 0.22 * (path.length - 1)));
}

// The colours of many events' categories (a day's timeline): each path's colour is worked out
// once, and an event's list of names is looked up name by name, not joined into a text first.
// Paths that write as the same text (["A > B"] and ["A", "B"]) take the colour of the first one
// met, as one lookup by that text would give.
interface ColorNode {
  color?: string;
  next?: Map<string, ColorNode>;
}

export function categoryColors(rules: readonly ClassSetting[]): (data: Record<string, unknown> | undefined) => string {
  const byText = new Map<string, string>();
  const ofPath = (path: string[]): string => {
    const text = path.join(PATH_SEP);
    let c = byText.get(text);
    if (c === undefined) byText.set(text, (c = categoryColor(path, rules)));
    return c;
  };
  const root: ColorNode = {};
  return (data) => {
    const c = data?.["$category"];
    if (!Array.isArray(c)) return typeof c === "string" ? (byText.get(c) ?? ofPath(categoryOf(data))) : ofPath(categoryOf(data));
    let node = root;
    for (const name of c) {
      if (typeof name !== "string") continue;
      node.next ??= new Map();
      let child = node.next.get(name);
      if (!child) node.next.set(name, (child = {}));
      node = child;
    }
    return (node.color ??= ofPath(categoryOf(data)));
  };
}
