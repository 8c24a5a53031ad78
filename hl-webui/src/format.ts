// How durations and times are written on the page.

// Seconds as "0s", "45s", "12m 05s", "3h 07m"; whole seconds, rounded down.
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 1) return "0s";
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  if (h > 0) return `${h}h ${String(m).padStart(2, "0")}m`;
  if (m > 0) return `${m}m ${String(rest).padStart(2, "0")}s`;
  return `${rest}s`;
}

// Local clock time "HH:MM" (or "HH:MM:SS" with seconds).
export function formatClock(d: Date, seconds = false): string {
  const hh = String(d.getHours()).padStart(2, "0");
  const mm = String(d.getMinutes()).padStart(2, "0");
  return seconds ? `${hh}:${mm}:${String(d.getSeconds()).padStart(2, "0")}` : `${hh}:${mm}`;
}

// A server date-time (or null) as local date and time.
export function formatDateTime(text: string | null | undefined): string {
  if (!text) return "–";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")} ${formatClock(d, true)}`;
}
