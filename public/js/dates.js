// Date helpers. The pages work in the browser's local time; the API takes
// ISO 8601 texts (sent in UTC with "Z") and answers with the server's offset.

const pad = (n, width = 2) => String(n).padStart(width, '0');

export function startOfDay(d) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function addDays(d, n) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n, d.getHours(), d.getMinutes());
}

export function addMinutes(d, n) {
  return new Date(d.getTime() + n * 60000);
}

// Weeks begin on Monday.
export function startOfWeek(d) {
  const day = startOfDay(d);
  return addDays(day, -((day.getDay() + 6) % 7));
}

// yyyy-mm-dd of the local date.
export function ymd(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function parseYmd(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

// The value of an <input type="datetime-local">.
export function toLocalInput(d) {
  return `${ymd(d)}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(text || '');
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
}

export function iso(d) {
  return d.toISOString();
}

// A calendar date for the API: the server reads a date without a time as
// that date in its own zone, whatever zone it runs in.
export function apiDate(text) {
  return text;
}

export function hhmm(d) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Dates shown to people, in the page's language.
export function formatDay(d, lang, opts = { month: 'numeric', day: 'numeric', weekday: 'short' }) {
  return new Intl.DateTimeFormat(lang, opts).format(d);
}

// A day and a time; the time on 24 hours in every language, as the grid's
// hours and hhmm are.
export function formatDateTime(d, lang) {
  return new Intl.DateTimeFormat(lang, {
    year: 'numeric', month: 'numeric', day: 'numeric', weekday: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).format(d);
}

export function sameDay(a, b) {
  return ymd(a) === ymd(b);
}
