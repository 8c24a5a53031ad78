// Category rules as the setting "classes" holds them, in the form the notifier reads:
// a list of { id?, name: [path...], rule: { type, regex, ignore_case }, data? }, each entry
// also accepted as an array of those fields in that order. Unknown keys of an entry are
// kept when the list is written back, so other clients' additions survive an edit here.

export interface CategoryRule {
  type: string;
  regex: string;
  ignore_case: boolean;
}

export interface ClassSetting {
  id?: number | null;
  name: string[];
  rule: CategoryRule;
  data?: unknown;
  // Members this page does not know, written back unchanged.
  extra?: Record<string, unknown>;
}

export type ReadResult<T> = { ok: true; value: T } | { ok: false; error: string };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function readRule(v: unknown): ReadResult<CategoryRule> {
  let type: unknown, regex: unknown, ignoreCase: unknown;
  if (Array.isArray(v)) [type, regex, ignoreCase] = v;
  else if (isObject(v)) ({ type, regex, ignore_case: ignoreCase } = v);
  else return { ok: false, error: "rule is not an object" };
  if (type === undefined) return { ok: false, error: "missing field `type`" };
  if (typeof type !== "string") return { ok: false, error: "rule `type` is not a text" };
  if (regex !== undefined && typeof regex !== "string") return { ok: false, error: "rule `regex` is not a text" };
  if (ignoreCase !== undefined && typeof ignoreCase !== "boolean")
    return { ok: false, error: "rule `ignore_case` is not true or false" };
  return { ok: true, value: { type, regex: (regex as string | undefined) ?? "", ignore_case: (ignoreCase as boolean | undefined) ?? false } };
}

export function readClassSetting(v: unknown): ReadResult<ClassSetting> {
  let id: unknown, name: unknown, rule: unknown, data: unknown;
  let extra: Record<string, unknown> | undefined;
  if (Array.isArray(v)) [id, name, rule, data] = v;
  else if (isObject(v)) {
    ({ id, name, rule, data } = v);
    const rest = Object.fromEntries(Object.entries(v).filter(([k]) => !["id", "name", "rule", "data"].includes(k)));
    if (Object.keys(rest).length) extra = rest;
  } else return { ok: false, error: "not an object" };
  if (id !== undefined && id !== null) {
    if (typeof id !== "number" || !Number.isInteger(id) || id < -2147483648 || id > 2147483647)
      return { ok: false, error: "`id` is not a 32-bit integer" };
  }
  if (name === undefined) return { ok: false, error: "missing field `name`" };
  if (!Array.isArray(name) || !name.every((n) => typeof n === "string"))
    return { ok: false, error: "`name` is not a list of texts" };
  if (rule === undefined) return { ok: false, error: "missing field `rule`" };
  const parsed = readRule(rule);
  if (!parsed.ok) return parsed;
  const out: ClassSetting = { name: name as string[], rule: parsed.value };
  if (id !== undefined) out.id = id as number | null;
  if (data !== undefined) out.data = data;
  if (extra) out.extra = extra;
  return { ok: true, value: out };
}

// The whole setting: null (not set) reads as an empty list; anything but a list of valid
// entries is an error naming the first bad entry.
export function readClasses(v: unknown): ReadResult<ClassSetting[]> {
  if (v === null || v === undefined) return { ok: true, value: [] };
  if (!Array.isArray(v)) return { ok: false, error: "the value is not a list" };
  const out: ClassSetting[] = [];
  for (let i = 0; i < v.length; i++) {
    const r = readClassSetting(v[i]);
    if (!r.ok) return { ok: false, error: `entry ${i + 1}: ${r.error}` };
    out.push(r.value);
  }
  return { ok: true, value: out };
}

export function writeClasses(list: ClassSetting[]): unknown[] {
  return list.map((c) => {
    const o: Record<string, unknown> = { ...(c.extra ?? {}) };
    if (c.id !== undefined) o.id = c.id;
    o.name = c.name;
    o.rule = { type: c.rule.type, regex: c.rule.regex, ignore_case: c.rule.ignore_case };
    if (c.data !== undefined) o.data = c.data;
    return o;
  });
}

const rx = (path: string[], regex: string, ignore_case = false): ClassSetting => ({
  name: path,
  rule: { type: "regex", regex, ignore_case },
});

// The built-in rules, used whenever the setting holds none.
export const DEFAULT_CLASSES: readonly ClassSetting[] = [
  rx(["Work"], "Google Docs|libreoffice|ReText"),
  rx(["Work", "Programming"], "GitHub|Stack Overflow|BitBucket|Gitlab|vim|Spyder|kate|Ghidra|Scite"),
  rx(["Work", "Programming", "Hourloom"], "Hourloom|hl-", true),
  rx(["Work", "Image"], "Gimp|Inkscape"),
  rx(["Work", "Video"], "Kdenlive"),
  rx(["Work", "Audio"], "Audacity"),
  rx(["Work", "3D"], "Blender"),
  rx(["Media", "Games"], "Minecraft|RimWorld"),
  rx(["Media", "Video"], "YouTube|Plex|VLC"),
  rx(["Media", "Social Media"], "reddit|Facebook|Twitter|Instagram|devRant", true),
  rx(["Media", "Music"], "Spotify|Deezer", true),
  rx(["Comms", "IM"], "Messenger|Telegram|Signal|WhatsApp|Rambox|Slack|Riot|Discord|Nheko"),
  rx(["Comms", "Email"], "Gmail|Thunderbird|mutt|alpine"),
];

// The rules in force: the stored ones, or the built-in ones when none are stored or the
// stored value does not read (as the notifier does).
export function rulesInForce(stored: ReadResult<ClassSetting[]>): ClassSetting[] {
  return stored.ok && stored.value.length > 0 ? stored.value : DEFAULT_CLASSES.map((c) => ({ ...c }));
}

export const PATH_SEP = " > ";

export function pathText(path: string[]): string {
  return path.join(PATH_SEP);
}

// "Work > Programming" to its names; blanks around names are dropped, empty names too.
export function parsePath(text: string): string[] {
  return text
    .split(">")
    .map((s) => s.trim())
    .filter((s) => s.length > 0);
}
