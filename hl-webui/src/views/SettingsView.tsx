// The page's own settings and the always-active pattern.
import { useState } from "preact/hooks";
import { api, type ApiError } from "../api";
import { START_OF_DAY_KEY, type Context } from "../context";
import { formatStartOfDay, parseStartOfDay } from "../day";
import { asApiError } from "../hooks";
import { Card, ErrorBox, ExternalLink } from "./common";

const DOCS = "https://hourloom.app/docs";

function useSave(onChange: () => void) {
  const [error, setError] = useState<ApiError | null>(null);
  const [saved, setSaved] = useState(false);
  const run = async (f: () => Promise<void>) => {
    setError(null);
    setSaved(false);
    try {
      await f();
      setSaved(true);
      onChange();
    } catch (e) {
      setError(asApiError(e));
    }
  };
  return { error, saved, run };
}

export function SettingsView({ ctx, onChange }: { ctx: Context; onChange: () => void }) {
  const [sod, setSod] = useState(formatStartOfDay(ctx.startOfDay));
  const [pattern, setPattern] = useState(ctx.alwaysActivePattern ?? "");
  const sodSave = useSave(onChange);
  const patSave = useSave(onChange);
  const sodValid = parseStartOfDay(sod) !== null;
  return (
    <div class="settings">
      <Card title="Start of the day" class="wide">
        <p class="muted">A day runs from this local time to the same time on the next date (the notifier's day starts at 04:00).</p>
        {ctx.startOfDayInvalid && (
          <div class="warning">The stored value {JSON.stringify(ctx.settings[START_OF_DAY_KEY])} is not a time of day; 04:00 is used.</div>
        )}
        <div class="form-row">
          <input type="time" aria-label="Start of the day" value={sod} onInput={(e) => setSod((e.target as HTMLInputElement).value)} />
          <button class="primary" disabled={!sodValid} onClick={() => sodSave.run(() => api.setSetting(START_OF_DAY_KEY, sod))}>
            Save
          </button>
          {sodSave.saved && <span class="ok">Saved.</span>}
        </div>
        {sodSave.error && <ErrorBox error={sodSave.error} what="Not saved" />}
      </Card>
      <Card title="Always active" class="wide">
        <p class="muted">
          Windows whose app or title match this regular expression count as active even while the AFK watcher says you are away
          (a video call, say). Leave it empty for none.
        </p>
        {ctx.alwaysActiveInvalid && (
          <div class="warning">The stored value {JSON.stringify(ctx.settings["always_active_pattern"])?.slice(0, 300)} is not a text and is not used.</div>
        )}
        <div class="form-row">
          <input class="mono wide-input" aria-label="Always active pattern" value={pattern} onInput={(e) => setPattern((e.target as HTMLInputElement).value)} />
          <button
            class="primary"
            onClick={() => patSave.run(() => (pattern.trim() ? api.setSetting("always_active_pattern", pattern.trim()) : api.deleteSetting("always_active_pattern")))}
          >
            Save
          </button>
          {patSave.saved && <span class="ok">Saved.</span>}
        </div>
        {patSave.error && <ErrorBox error={patSave.error} what="Not saved" />}
      </Card>
      <Card title="About" class="wide">
        <p>
          Server on host <b>{ctx.info.hostname}</b>, version {ctx.info.version}, profile {ctx.info.profile}
          {ctx.info.testing ? " (testing)" : ""}. <ExternalLink href={DOCS}>Documentation</ExternalLink>
        </p>
      </Card>
    </div>
  );
}
