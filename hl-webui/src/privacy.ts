// The privacy filter rules of the setting "privacy_filters", as the page lists and edits them.
// The server checks a list when it is stored; here it is only read for showing.

export interface PrivacyRule {
  enabled: boolean;
  bucket_prefix: string | null;
  field: string | null;
  pattern: string;
  action: "drop" | "redact";
  replacement: string | null;
  extra?: Record<string, unknown>;
}

const KNOWN = ["enabled", "bucket_prefix", "field", "pattern", "action", "replacement"];

// The stored list as the page can show it; anything else is reported as invalid.
export function readPrivacyRules(v: unknown): { ok: true; rules: PrivacyRule[] } | { ok: false; error: string } {
  if (v === undefined || v === null) return { ok: true, rules: [] };
  if (!Array.isArray(v)) return { ok: false, error: "the value is not a list" };
  const rules: PrivacyRule[] = [];
  for (let i = 0; i < v.length; i++) {
    let r = v[i];
    if (Array.isArray(r) && r.length === 6) r = Object.fromEntries(KNOWN.map((k, j) => [k, r[j]]));
    if (typeof r !== "object" || r === null || Array.isArray(r)) return { ok: false, error: `rule ${i + 1} is not an object` };
    const o = r as Record<string, unknown>;
    let action = o.action;
    if (typeof action === "object" && action !== null) action = Object.keys(action)[0];
    const opt = (x: unknown) => (typeof x === "string" ? x : null);
    if (typeof o.enabled !== "boolean" || typeof o.pattern !== "string" || (action !== "drop" && action !== "redact"))
      return { ok: false, error: `rule ${i + 1} lacks enabled, pattern or a drop/redact action` };
    const extra = Object.fromEntries(Object.entries(o).filter(([k]) => !KNOWN.includes(k)));
    rules.push({ enabled: o.enabled, bucket_prefix: opt(o.bucket_prefix), field: opt(o.field), pattern: o.pattern, action, replacement: opt(o.replacement), ...(Object.keys(extra).length ? { extra } : {}) });
  }
  return { ok: true, rules };
}

export function writePrivacyRules(rules: PrivacyRule[]): unknown[] {
  return rules.map(({ extra, ...r }) => ({ ...(extra ?? {}), ...r }));
}

