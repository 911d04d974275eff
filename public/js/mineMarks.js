// What someone else did to the signed-in person's bookings since they last
// looked at My bookings, read from the history of changes: the bookings
// another account changed, and those another account cancelled. "Last
// looked" is kept in this browser (localStorage), per person; a visit uses
// the time of the visit before it, so the marks stay while the person looks.
import { query } from './api.js';
import { addTexts, t, lang } from './i18n.js';
import { iso, formatDateTime, formatDay, hhmm } from './dates.js';

addTexts({
  en: {
    'mine.changedBy': 'Changed by {account} on {when}',
    'mine.cancelledTitle': 'Cancelled by someone else since you last looked',
    'mine.cancelledBy': '{items}, {start} – cancelled by {account} on {when}',
    'mine.someone': 'someone',
    'mine.declared': 'Names are the accounts the pages declared; they are not proved.',
  },
  ja: {
    'mine.changedBy': '{account} さんが {when} に変更しました',
    'mine.cancelledTitle': '前回見たあとに他の人が取り消した予約',
    'mine.cancelledBy': '{items}、{start} – {account} さんが {when} に取り消しました',
    'mine.someone': '誰か',
    'mine.declared': '名前はページが名乗ったアカウントで、本人の証明ではありません。',
  },
});

const seenKey = (userId) => `kavreno.mine.seen.${userId}`;

// When the person last looked here (null: never, or unknown), and records
// now as the next visit's.
export function lastLooked(userId) {
  let before = null;
  try {
    const text = localStorage.getItem(seenKey(userId));
    if (text && !Number.isNaN(Date.parse(text))) before = new Date(text);
    localStorage.setItem(seenKey(userId), new Date().toISOString());
  } catch {
    // No storage (a private window that refuses it): no marks.
  }
  return before;
}

// The URL of the records of the person's bookings since `since`; the end is
// fixed so that repeated reads are answered 304 while nothing happened.
export function marksURL(userId, since) {
  return `/v0/history${query({
    resource: 'reservations', user_id: userId, start_datetime: iso(since),
    end_datetime: '2999-12-31T23:59:59Z', limit: 1000,
  })}`;
}

// From the records (newest first): {changed: Map reservation_id -> record
// of another account's latest change, cancelled: [records of another
// account's deletes]}. The person's own changes (their account) do not count.
export function othersChanges(records, user) {
  const changed = new Map();
  const cancelled = [];
  for (const r of records || []) {
    if (r.account === user.user_account) continue;
    const row = r.before || r.after || {};
    if (row.user_id !== user.user_id) continue;
    if (r.operation === 'update' && !changed.has(r.id)) changed.set(r.id, r);
    if (r.operation === 'delete') cancelled.push(r);
  }
  return { changed, cancelled };
}

export function whoAndWhen(record) {
  return {
    account: record.account || t('mine.someone'),
    when: formatDateTime(new Date(record.changed_at), lang()),
  };
}

// The stored local date-time text of a row ("2026-06-01 10:00:00.000" or
// with a "T") as the pages write a day and a time ("Tue, January 5, 2027
// 10:00"), for a line about a deleted row; as stored, to the minute, when
// it does not read as one.
export function storedMinute(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)/.exec(String(text || ''));
  if (!m) return String(text || '').replace('T', ' ').slice(0, 16);
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  return `${formatDay(d, lang(), { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' })} ${hhmm(d)}`;
}
