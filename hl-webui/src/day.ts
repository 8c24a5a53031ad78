// Calendar days in local time, and the time range a "day" covers when it starts at a given
// hour: the day of date D runs from D at that time to D+1 at that time, so around a clock
// change it lasts 23 or 25 hours. Dates are "YYYY-MM-DD" texts; arithmetic on them is pure
// calendar arithmetic (done in UTC so that no clock change interferes).

export interface StartOfDay {
  hour: number;
  minute: number;
}

export const DEFAULT_START_OF_DAY: StartOfDay = { hour: 4, minute: 0 };

const DATE_RE = /^(\d{4})-(\d{2})-(\d{2})$/;

// "HH:MM" (hours 0-23) to a start of day, or null when the text is not one.
export function parseStartOfDay(value: unknown): StartOfDay | null {
  if (typeof value !== "string") return null;
  const m = /^(\d{1,2}):(\d{2})$/.exec(value.trim());
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

export function formatStartOfDay(s: StartOfDay): string {
  return `${String(s.hour).padStart(2, "0")}:${String(s.minute).padStart(2, "0")}`;
}

export function isDate(text: string): boolean {
  const m = DATE_RE.exec(text);
  if (!m) return false;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return d.getUTCFullYear() === Number(m[1]) && d.getUTCMonth() === Number(m[2]) - 1 && d.getUTCDate() === Number(m[3]);
}

function parts(date: string): [number, number, number] {
  const m = DATE_RE.exec(date);
  if (!m) throw new Error(`not a date: ${date}`);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

function fromUtc(d: Date): string {
  const y = String(d.getUTCFullYear()).padStart(4, "0");
  return `${y}-${String(d.getUTCMonth() + 1).padStart(2, "0")}-${String(d.getUTCDate()).padStart(2, "0")}`;
}

export function addDays(date: string, n: number): string {
  const [y, m, d] = parts(date);
  return fromUtc(new Date(Date.UTC(y, m - 1, d + n)));
}

export function addMonths(date: string, n: number): string {
  const [y, m] = parts(date);
  return fromUtc(new Date(Date.UTC(y, m - 1 + n, 1)));
}

// The local calendar date of a moment (changing at midnight).
export function localDate(moment: Date): string {
  const y = String(moment.getFullYear()).padStart(4, "0");
  return `${y}-${String(moment.getMonth() + 1).padStart(2, "0")}-${String(moment.getDate()).padStart(2, "0")}`;
}

// Start (inclusive) and end (exclusive) of the day of `date`.
export function dayRange(date: string, sod: StartOfDay): { start: Date; end: Date } {
  const [y, m, d] = parts(date);
  return {
    start: new Date(y, m - 1, d, sod.hour, sod.minute),
    end: new Date(y, m - 1, d + 1, sod.hour, sod.minute),
  };
}

// The day a moment belongs to: before the start-of-day time it is still the previous date's.
export function dayOf(moment: Date, sod: StartOfDay): string {
  const date = localDate(moment);
  return moment < dayRange(date, sod).start ? addDays(date, -1) : date;
}

// Monday to Sunday of the week holding `date`.
export function weekDates(date: string): string[] {
  const [y, m, d] = parts(date);
  const weekday = (new Date(Date.UTC(y, m - 1, d)).getUTCDay() + 6) % 7; // Monday = 0
  const monday = addDays(date, -weekday);
  return Array.from({ length: 7 }, (_, i) => addDays(monday, i));
}

// Every date of the month holding `date`.
export function monthDates(date: string): string[] {
  const [y, m] = parts(date);
  const days = new Date(Date.UTC(y, m, 0)).getUTCDate();
  return Array.from({ length: days }, (_, i) => fromUtc(new Date(Date.UTC(y, m - 1, i + 1))));
}

// The period text of the query endpoint: two RFC 3339 date-times joined by a slash.
export function periodText(range: { start: Date; end: Date }): string {
  return `${range.start.toISOString()}/${range.end.toISOString()}`;
}
