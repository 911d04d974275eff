// The rules of repeating bookings (public/js/recurrence.js) in a zone with
// daylight saving time: New York changes on 2027-03-14 and 2027-11-07.
process.env.TZ = 'America/New_York';

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

const { occurrences, repeatLimit, laterInSeries } = await import('../../public/js/recurrence.js');

const at = (y, m, d, hh = 10, mm = 0) => new Date(y, m - 1, d, hh, mm);
const local = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')} ` +
  `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;

describe('repeating bookings', () => {
  test('the zone really changes its offset in these dates', () => {
    assert.equal(at(2027, 3, 1).getTimezoneOffset(), 300);
    assert.equal(at(2027, 3, 20).getTimezoneOffset(), 240);
  });

  test('a weekly 10:00 booking stays at 10:00 local across both changes, so its UTC hour moves', () => {
    const spring = occurrences(at(2027, 3, 8), at(2027, 3, 8, 11, 30), { freq: 'weekly', interval: 1, count: 3 }).list;
    assert.deepEqual(spring.map((o) => `${local(o.start)}–${local(o.end).slice(11)}`),
      ['2027-03-08 10:00–11:30', '2027-03-15 10:00–11:30', '2027-03-22 10:00–11:30']);
    assert.deepEqual(spring.map((o) => o.start.toISOString().slice(11, 16)), ['15:00', '14:00', '14:00']);
    const autumn = occurrences(at(2027, 11, 1, 9), at(2027, 11, 1, 17), { freq: 'daily', interval: 3, count: 3 }).list;
    assert.deepEqual(autumn.map((o) => o.start.toISOString().slice(5, 16)), ['11-01T13:00', '11-04T13:00', '11-07T14:00']);
    // A booking over midnight keeps its days and times.
    const night = occurrences(at(2027, 3, 13, 22), at(2027, 3, 14, 6), { freq: 'daily', interval: 1, count: 2 }).list;
    assert.deepEqual(night.map((o) => `${local(o.start)} → ${local(o.end)}`),
      ['2027-03-13 22:00 → 2027-03-14 06:00', '2027-03-14 22:00 → 2027-03-15 06:00']);
  });

  test('each rule gives its dates', () => {
    const cases = [
      // [rule, first start, expected local dates]
      [{ freq: 'weekdays', count: 4 }, at(2027, 3, 11), ['03-11', '03-12', '03-15', '03-16']],
      [{ freq: 'weekly', interval: 2, count: 3 }, at(2027, 3, 9), ['03-09', '03-23', '04-06']],
      // The 31st: months without one are left out, not moved.
      [{ freq: 'monthlyDate', interval: 1, count: 4 }, at(2027, 1, 31), ['01-31', '03-31', '05-31', '07-31']],
      // The second Tuesday, and the last Friday (a fifth is the last).
      [{ freq: 'monthlyWeekday', interval: 1, count: 3 }, at(2027, 3, 9), ['03-09', '04-13', '05-11']],
      [{ freq: 'monthlyWeekday', interval: 1, count: 3 }, at(2027, 1, 29), ['01-29', '02-26', '03-26']],
      // Until a date: that day included.
      [{ freq: 'weekly', interval: 1, until: at(2027, 3, 22, 0) }, at(2027, 3, 8), ['03-08', '03-15', '03-22']],
    ];
    for (const [rule, start, dates] of cases) {
      const { list } = occurrences(start, new Date(start.getTime() + 3600e3), rule);
      assert.deepEqual(list.map((o) => local(o.start).slice(5, 10)), dates, JSON.stringify(rule));
    }
  });

  test('no repeat reaches past a year or the table\'s days ahead', () => {
    const now = at(2027, 3, 1, 8);
    assert.equal(local(repeatLimit(0, now)), '2028-03-01 00:00');
    assert.equal(local(repeatLimit(30, now)), '2027-04-01 00:00');
    assert.equal(local(repeatLimit(900, now)), '2028-03-01 00:00');
    const daily = occurrences(at(2027, 3, 1), at(2027, 3, 1, 11), { freq: 'daily', interval: 1, count: 500 }, repeatLimit(30, now));
    assert.equal(daily.list.length, 31);
    assert.equal(local(daily.list.at(-1).start), '2027-03-31 10:00');
    assert.ok(daily.cut);
    assert.ok(!occurrences(at(2027, 3, 1), at(2027, 3, 1, 11), { freq: 'daily', count: 5 }, repeatLimit(30, now)).cut);
  });

  test('the later bookings of a series follow its step, over dropped dates', () => {
    const b = (m, d, hh = 10) => ({ start: at(2027, m, d, hh), end: at(2027, m, d, hh + 1) });
    const days = (list) => list.map((x) => local(x.start).slice(5, 10));
    // Weekly from 03-01 with 03-15 dropped; an extra booking on a Wednesday
    // and one at another time are not part of it.
    const weekly = [b(3, 1), b(3, 8), b(3, 22), b(3, 29), b(3, 24), b(4, 5, 14)];
    assert.deepEqual(days(laterInSeries(weekly[1], weekly)), ['03-22', '03-29']);
    // Every two weeks: the bookings in the weeks between are not part of it.
    const fortnight = [b(3, 1), b(3, 15), b(3, 29), b(4, 12)];
    assert.deepEqual(days(laterInSeries(fortnight[1], fortnight)), ['03-29', '04-12']);
    // The second Tuesday of each month (28 or 35 days apart).
    const monthly = [b(3, 9), b(4, 13), b(5, 11), b(6, 8)];
    assert.deepEqual(days(laterInSeries(monthly[0], monthly)), ['04-13', '05-11', '06-08']);
    // The last Friday, whether the fourth or the fifth of its month.
    const lastFriday = [b(1, 29), b(2, 26), b(3, 26), b(4, 30)];
    assert.deepEqual(days(laterInSeries(lastFriday[0], lastFriday)), ['02-26', '03-26', '04-30']);
    // The last one, or one alone, has nothing after it.
    assert.deepEqual(laterInSeries(monthly[3], monthly), []);
    assert.deepEqual(laterInSeries(b(3, 1), [b(3, 1, 14)]), []);
  });
});
