// The privacy filters ("privacy_filters"): rules that drop or redact events before they are
// stored. Every change saves the whole list; the server refuses a list with a bad rule and
// its message is shown.
import { useState } from "preact/hooks";
import { api, type ApiError } from "../api";
import type { Context } from "../context";
import { asApiError } from "../hooks";
import { readPrivacyRules, writePrivacyRules, type PrivacyRule } from "../privacy";
import { Card, ErrorBox } from "./common";

const EMPTY: PrivacyRule = { enabled: true, bucket_prefix: "", field: "title", pattern: "", action: "drop", replacement: null };

export function PrivacyView({ ctx, onChange }: { ctx: Context; onChange: () => void }) {
  const read = readPrivacyRules(ctx.settings["privacy_filters"]);
  const [draft, setDraft] = useState<PrivacyRule>(EMPTY);
  const [error, setError] = useState<ApiError | null>(null);
  const [saved, setSaved] = useState(false);
  const rules = read.ok ? read.rules : [];

  const store = async (next: PrivacyRule[]): Promise<boolean> => {
    setError(null);
    setSaved(false);
    try {
      await api.setSetting("privacy_filters", writePrivacyRules(next));
      setSaved(true);
      onChange();
      return true;
    } catch (e) {
      setError(asApiError(e));
      return false;
    }
  };
  const add = async () => {
    const rule: PrivacyRule = {
      ...draft,
      bucket_prefix: draft.bucket_prefix ? draft.bucket_prefix : null,
      replacement: draft.action === "redact" ? (draft.replacement ?? "") : null,
    };
    if (await store([...rules, rule])) setDraft(EMPTY);
  };
  const set = <K extends keyof PrivacyRule>(k: K, v: PrivacyRule[K]) => setDraft({ ...draft, [k]: v });

  return (
    <div class="privacy">
      <Card title="Privacy filters" class="wide">
        <p class="muted">
          Events whose data value at the field matches the pattern are dropped, or have that value replaced, before they are
          stored. The pattern is a regular expression, case-sensitive unless it starts with (?i).
        </p>
        {!read.ok && (
          <div class="warning" role="alert">
            The stored filters are invalid ({read.error}).
            <pre class="raw">{JSON.stringify(ctx.settings["privacy_filters"])?.slice(0, 2000)}</pre>
            <button onClick={() => store([])}>Replace with an empty list</button>
          </div>
        )}
        <table class="list" data-testid="privacy-rules">
          <thead>
            <tr>
              <th>On</th>
              <th>Bucket prefix</th>
              <th>Field</th>
              <th>Pattern</th>
              <th>Action</th>
              <th>Replacement</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rules.map((r, i) => (
              <tr class={r.enabled ? "" : "disabled"}>
                <td class="center">
                  <input type="checkbox" aria-label="Enabled" checked={r.enabled} onChange={() => store(rules.map((x, j) => (j === i ? { ...x, enabled: !x.enabled } : x)))} />
                </td>
                <td>{r.bucket_prefix ?? <span class="muted">all buckets</span>}</td>
                <td>{r.field}</td>
                <td class="mono">{r.pattern}</td>
                <td>{r.action}</td>
                <td>{r.replacement}</td>
                <td class="actions">
                  <button class="danger" onClick={() => confirm(`Delete the filter on ${r.field} matching ${r.pattern}?`) && store(rules.filter((_, j) => j !== i))}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {read.ok && rules.length === 0 && <p class="muted">No filters: every event is stored as it arrives.</p>}
        <h3>Add a filter</h3>
        <div class="form-row">
          <label>
            Bucket prefix <input value={draft.bucket_prefix ?? ""} placeholder="all buckets" onInput={(e) => set("bucket_prefix", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Field <input value={draft.field ?? ""} onInput={(e) => set("field", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Pattern <input class="mono" aria-label="Pattern" value={draft.pattern} onInput={(e) => set("pattern", (e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Action{" "}
            <select value={draft.action} onChange={(e) => set("action", (e.target as HTMLSelectElement).value as "drop" | "redact")}>
              <option value="drop">drop</option>
              <option value="redact">redact</option>
            </select>
          </label>
          {draft.action === "redact" && (
            <label>
              Replacement <input value={draft.replacement ?? ""} onInput={(e) => set("replacement", (e.target as HTMLInputElement).value)} />
            </label>
          )}
          <button class="primary" onClick={add}>
            Add filter
          </button>
        </div>
        {error && <ErrorBox error={error} what="The server refused the filters" />}
        {saved && <p class="ok">Saved.</p>}
      </Card>
    </div>
  );
}
