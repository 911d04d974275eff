// Repeating bookings, worked out in the browser's local time: a weekly 10:00
// meeting stays at 10:00 on the wall clock across a change to or from
// daylight saving time. Nothing here talks to the server or the page, so the
// rules can be checked on their own.

const DAY_MS = 86400000;

export const FREQS = ['daily', 'weekdays', 'weekly', 'monthlyDate', 'monthlyWeekday'];

// How far a repeat may reach at most, in days from today.
export const MAX_DAYS = 365;

// Safety stop for a rule that never matches (a 31st in every month asked for
// from February on still matches often enough).
const MAX_OCCURRENCES = 400;
const MAX_STEPS = 2000;

function startOfDay(d) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

// Whole calendar days from a to b (local dates; a DST day has 23 or 25 hours).
export function daysBetween(a, b) {
  return Math.round((startOfDay(b) - startOfDay(a)) / DAY_MS);
}

function pad(n) {
  return String(n).padStart(2, '0');
}

export function localKey(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The moment after which no repeat may end: the end of today plus a year,
// or of the table's "days ahead" when that is shorter.
export function repeatLimit(durationDays, now = new Date()) {
  const days = Number(durationDays) > 0 ? Math.min(Number(durationDays), MAX_DAYS) : MAX_DAYS;
  const today = startOfDay(now);
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() + days + 1);
}

// Which of the month's weekdays a date is: 1 to 4, or -1 for the last
// (a fifth one is always the last).
export function nthWeekday(d) {
  const n = Math.ceil(d.getDate() / 7);
  return n >= 5 ? -1 : n;
}

// The date of the n-th (or, for -1, the last) weekday of a month, or null.
function nthWeekdayOf(year, month, weekday, n) {
  if (n === -1) {
    const last = new Date(year, month + 1, 0);
    return new Date(year, month, last.getDate() - ((last.getDay() - weekday + 7) % 7));
  }
  const first = new Date(year, month, 1);
  const date = 1 + ((weekday - first.getDay() + 7) % 7) + (n - 1) * 7;
  const d = new Date(year, month, date);
  return d.getMonth() === month ? d : null;
}

// The days a rule falls on, from the first one, in order (unbounded: the
// caller stops).
function* days(first, rule) {
  const step = Math.max(1, Math.floor(Number(rule.interval) || 1));
  const y = first.getFullYear();
  const m = first.getMonth();
  const date = first.getDate();
  for (let k = 0; k < MAX_STEPS; k++) {
    switch (rule.freq) {
      case 'daily':
        yield new Date(y, m, date + k * step);
        break;
      case 'weekdays': {
        const d = new Date(y, m, date + k);
        if (d.getDay() !== 0 && d.getDay() !== 6) yield d;
        break;
      }
      case 'weekly':
        yield new Date(y, m, date + 7 * k * step);
        break;
      case 'monthlyDate': {
        // A month without that date is left out, not moved.
        const d = new Date(y, m + k * step, date);
        if (d.getDate() === date) yield d;
        break;
      }
      case 'monthlyWeekday': {
        const target = new Date(y, m + k * step, 1);
        const d = nthWeekdayOf(target.getFullYear(), target.getMonth(), first.getDay(), nthWeekday(first));
        if (d) yield d;
        break;
      }
      default:
        return;
    }
  }
}

// The occurrences of a booking from start to end repeated by rule
// ({freq, interval, count, until}: count occurrences in all, or every one
// whose day is at most until, a local date). Each keeps the first one's wall
// clock times and its number of days from start to end. None ends after
// limit; cut tells that the limit, not the rule, ended the list.
export function occurrences(start, end, rule, limit) {
  const spanDays = daysBetween(start, end);
  const times = [start.getHours(), start.getMinutes(), end.getHours(), end.getMinutes()];
  const count = rule.until ? Infinity : Math.max(1, Math.floor(Number(rule.count) || 1));
  const last = rule.until ? startOfDay(rule.until) : null;
  const list = [];
  let cut = false;
  if (!FREQS.includes(rule.freq)) return { list: [{ start, end }], cut };
  for (const day of days(startOfDay(start), rule)) {
    if (list.length >= count || list.length >= MAX_OCCURRENCES || (last && day > last)) break;
    const from = new Date(day.getFullYear(), day.getMonth(), day.getDate(), times[0], times[1]);
    const to = new Date(day.getFullYear(), day.getMonth(), day.getDate() + spanDays, times[2], times[3]);
    if (limit && to > limit) {
      cut = true;
      break;
    }
    list.push({ start: from, end: to });
  }
  return { list, cut };
}

// The later bookings of a series. The file keeps no series, so it is found
// again: among bookings already known to share the person, the items and the
// description (others, each {start, end}; earlier ones help to find the
// step), those with the same wall-clock times as self and on the step of the
// repeat from self's day on. The step is the one that explains the bookings
// best: of every step from 1 to 35 days, monthly on the date and monthly on
// the n-th weekday, the one with the most bookings on it less the dates it
// expects between the first and the last of them that have none (dates
// dropped from a series are few; extra bookings at the same time are off
// its step).
export function laterInSeries(self, others) {
  const sameTimes = (b) => b.start.getHours() === self.start.getHours() && b.start.getMinutes() === self.start.getMinutes() &&
    b.end.getHours() === self.end.getHours() && b.end.getMinutes() === self.end.getMinutes() &&
    daysBetween(b.start, b.end) === daysBetween(self.start, self.end);
  const members = [self, ...others.filter((b) => b !== self && sameTimes(b) && daysBetween(self.start, b.start) !== 0)];
  if (!members.some((b) => b.start > self.start)) return [];
  const offset = (b) => daysBetween(self.start, b.start);
  const lo = Math.min(...members.map(offset));
  const hi = Math.max(...members.map(offset));
  const monthOf = (d) => d.getFullYear() * 12 + d.getMonth();
  const months = Math.max(...members.map((b) => monthOf(b.start))) - Math.min(...members.map((b) => monthOf(b.start))) + 1;
  const steps = [];
  for (let step = 1; step <= 35; step++) {
    steps.push({ on: (b) => offset(b) % step === 0, expected: Math.floor(hi / step) - Math.ceil(lo / step) + 1 });
  }
  steps.push({ on: (b) => b.start.getDate() === self.start.getDate(), expected: months });
  const isLast = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + 7).getMonth() !== d.getMonth();
  const nth = nthWeekday(self.start);
  steps.push({ on: (b) => b.start.getDay() === self.start.getDay() && (nthWeekday(b.start) === nth || (nth === -1 && isLast(b.start))),
    expected: months });
  let best = null;
  let bestScore = -Infinity;
  for (const step of steps) {
    const hits = members.filter(step.on).length;
    const score = 2 * hits - step.expected;
    if (score > bestScore) {
      best = step;
      bestScore = score;
    }
  }
  return members.filter((b) => b.start > self.start && best.on(b)).sort((a, b) => a.start - b.start);
}
