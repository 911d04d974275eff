// The board through the day, shared by the in/out page and the lobby display:
// since when a person's status holds, what an item is doing now and next, and
// the booking of the signed-in person that is running now.
import { addTexts, t } from './i18n.js';
import { hhmm, sameDay, startOfDay, addDays } from './dates.js';

addTexts({
  en: {
    'day.since': 'since {time}',
    'day.bookingNote': '{item} until {time}',
    'day.useBooking': 'Note: {text}',
    'day.useBookingLabel': 'Set the note to “{text}”, from your booking running now',
  },
  ja: {
    'day.since': '{time} から',
    'day.bookingNote': '{item} {time} まで',
    'day.useBooking': 'メモ: {text}',
    'day.useBookingLabel': '実行中の予約から、メモを「{text}」にします',
  },
});

// "since 09:12" for a status set today, "since 12/11" for an older one; ''
// when the row has no time (set before the server kept it).
export function sinceText(row, now = new Date()) {
  if (!row || !row.since) return '';
  const d = new Date(row.since);
  if (Number.isNaN(d.getTime())) return '';
  const time = sameDay(d, now) ? hhmm(d) : `${d.getMonth() + 1}/${d.getDate()}`;
  return t('day.since', { time });
}

// Today's query range of the reservations listing: local midnight to the
// next. The same text all day, so an unchanged listing is answered 304.
export function todayRange(now = new Date()) {
  const from = startOfDay(now);
  return { start_datetime: from.toISOString(), end_datetime: addDays(from, 1).toISOString() };
}

// What one item does now: {current, next, freeUntil}. current: the booking
// running now (the one ending last when several overlap); next: the first
// booking that starts after now (after current's end when there is one) and
// still today; freeUntil: when a free item is booked next today, else null.
export function itemNow(bookings, now = new Date()) {
  const list = bookings
    .map((b) => ({ ...b, start: new Date(b.start_datetime), end: new Date(b.end_datetime) }))
    .filter((b) => b.end > now && (b.start <= now || sameDay(b.start, now)))
    .sort((a, b) => a.start - b.start);
  const running = list.filter((b) => b.start <= now && now < b.end);
  const current = running.length ? running.reduce((a, b) => (b.end > a.end ? b : a)) : null;
  const after = current ? current.end : now;
  const next = list.find((b) => b.start >= after && sameDay(b.start, now)) || null;
  return { current, next, freeUntil: !current && next ? next.start : null };
}

// The bookings of userId that run now, over every table in use:
// [{item, end, text}] (text: "Room A until 15:00"). reader: a
// ConditionalReader, so that unchanged listings cost 304s.
export async function runningBookings(reader, userId, now = new Date()) {
  const tables = ((await reader.read('/v0/tables')).data || {}).tables || [];
  const found = [];
  const range = todayRange(now);
  for (const table of tables) {
    const q = `table_id=${table.table_id}&start_datetime=${encodeURIComponent(range.start_datetime)}` +
      `&end_datetime=${encodeURIComponent(range.end_datetime)}`;
    const bookings = (((await reader.read(`/v0/reservations?${q}`)).data || {}).reservations || [])
      .filter((b) => b.user_id === userId && new Date(b.start_datetime) <= now && now < new Date(b.end_datetime));
    if (!bookings.length) continue;
    const items = (((await reader.read(`/v0/items?table_id=${table.table_id}`)).data || {}).items || []);
    for (const b of bookings) {
      const item = items.find((i) => i.item_id === b.item_id);
      if (!item) continue;
      const end = new Date(b.end_datetime);
      const time = sameDay(end, now) ? hhmm(end) : `${end.getMonth() + 1}/${end.getDate()} ${hhmm(end)}`;
      found.push({ item: item.item_name, end, text: t('day.bookingNote', { item: item.item_name, time }) });
    }
  }
  return found.sort((a, b) => a.end - b.end);
}
