// How durations and times are written on the page.

// Seconds as hours, minutes and seconds in one form, "0:00:45", "0:12:05", "3:07:59",
// "30:00:00": whole seconds, rounded down, so that figures side by side read alike.
export function formatDuration(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return `${h}:${String(m).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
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
