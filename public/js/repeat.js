// Repeating bookings on the pages: the repeat fields of the booking dialog
// and of the finder, the list of dates (each marked when it overlaps another
// booking of the chosen items or falls on a special day, each one that can
// be dropped), and "cancel this and the following ones" in the reservation
// dialog. Every date is stored as a booking of its own; the series is found
// again from the bookings themselves.
import { get, del, query } from './api.js';
import { h, clear, showProblem, showNotice, confirmButton } from './dom.js';
import { addTexts, t, lang } from './i18n.js';
import { ymd, iso, hhmm, formatDay, formatDateTime, addDays } from './dates.js';
import { FREQS, MAX_DAYS, occurrences, repeatLimit, nthWeekday, laterInSeries, localKey } from './recurrence.js';

addTexts({
  en: {
    'rep.legend': 'Repeat',
    'rep.repeats': 'Repeats',
    'rep.none': 'Does not repeat',
    'rep.daily': 'Every day',
    'rep.weekdays': 'Every weekday (Monday to Friday)',
    'rep.weekly': 'Every week on {weekday}',
    'rep.monthlyDate': 'Every month on day {date}',
    'rep.monthlyWeekday': 'Every month on the {nth} {weekday}',
    'rep.nth1': 'first',
    'rep.nth2': 'second',
    'rep.nth3': 'third',
    'rep.nth4': 'fourth',
    'rep.nth-1': 'last',
    'rep.every': 'Every',
    'rep.unit.daily': 'days',
    'rep.unit.weekly': 'weeks',
    'rep.unit.monthlyDate': 'months',
    'rep.unit.monthlyWeekday': 'months',
    'rep.ends': 'Ends',
    'rep.after': 'After',
    'rep.times': 'dates',
    'rep.count': 'Number of dates',
    'rep.on': 'On',
    'rep.until': 'Last date',
    'rep.help': 'Each date is stored as a booking of its own: the reservation file keeps no series. Later, "Cancel this and the following ones" finds the series again as your later bookings of the same items, at the same time of day, with the same description, at the repeat’s step.',
    'rep.datesLabel': 'Dates to book',
    'rep.summary': '{n} dates; untick those you do not want.',
    'rep.summaryMarks': '{n} dates, {marked} of them marked; untick those you do not want.',
    'rep.cut': 'The repeat stops at {date}: bookings reach at most {days} days ahead.',
    'rep.overlaps': 'Overlaps: {what}',
    'rep.special': 'Special day: {type}',
    'rep.noDates': 'No date is left to book: tick at least one.',
    'rep.listFailed': 'The other bookings of these dates could not be read; the dates are not marked.',
    'rep.booked': { one: 'Booked 1 date.', other: 'Booked {n} dates.' },
    'rep.cancelOne': 'Cancel this one',
    'rep.cancelFollowing': 'Cancel this and the following ones ({n} in all)',
    'rep.reallyCancelN': 'Really cancel {n}?',
    'rep.seriesNote': { one: 'This booking repeats: 1 more on {first}.', other: 'This booking repeats: {n} more from {first} to {last}.' },
    'rep.cancelledN': { one: 'Cancelled 1 booking.', other: 'Cancelled {n} bookings.' },
    'rep.cancelPartly': 'Only {done} of {n} bookings were cancelled.',
  },
  ja: {
    'rep.legend': '繰り返し',
    'rep.repeats': '繰り返し',
    'rep.none': '繰り返さない',
    'rep.daily': '毎日',
    'rep.weekdays': '平日（月曜〜金曜）',
    'rep.weekly': '毎週{weekday}',
    'rep.monthlyDate': '毎月{date}日',
    'rep.monthlyWeekday': '毎月{nth}{weekday}',
    'rep.nth1': '第1',
    'rep.nth2': '第2',
    'rep.nth3': '第3',
    'rep.nth4': '第4',
    'rep.nth-1': '最終',
    'rep.every': '間隔',
    'rep.unit.daily': '日ごと',
    'rep.unit.weekly': '週ごと',
    'rep.unit.monthlyDate': 'か月ごと',
    'rep.unit.monthlyWeekday': 'か月ごと',
    'rep.ends': '終わり',
    'rep.after': '回数',
    'rep.times': '回',
    'rep.count': '回数',
    'rep.on': '日付',
    'rep.until': '最後の日',
    'rep.help': '日付ごとに別々の予約として登録されます（予約のファイルには「繰り返し」の情報は残りません）。後で「これ以降をすべて取り消す」を選ぶと、同じアイテム・同じ時刻・同じ内容で、繰り返しの間隔に合うあなたの予約をまとめて探します。',
    'rep.datesLabel': '予約する日付',
    'rep.summary': '{n} 件。不要な日付はチェックを外してください。',
    'rep.summaryMarks': '{n} 件（うち {marked} 件に印あり）。不要な日付はチェックを外してください。',
    'rep.cut': '{date} で終わります。予約できるのは {days} 日先までです。',
    'rep.overlaps': '重なる予約: {what}',
    'rep.special': '特別な日: {type}',
    'rep.noDates': '予約する日付がありません。少なくとも1つチェックしてください。',
    'rep.listFailed': 'これらの日付のほかの予約を読めなかったため、印を付けられません。',
    'rep.booked': '{n} 件を予約しました。',
    'rep.cancelOne': 'この予約だけ取り消す',
    'rep.cancelFollowing': 'これ以降をすべて取り消す（計 {n} 件）',
    'rep.reallyCancelN': '{n} 件を取り消しますか？',
    'rep.seriesNote': 'この予約は繰り返しです。このあと {first} から {last} まで {n} 件あります。',
    'rep.cancelledN': '{n} 件の予約を取り消しました。',
    'rep.cancelPartly': '{n} 件のうち {done} 件だけ取り消しました。',
  },
});

// The time of day as the page's language writes it beside formatDateTime.
function timeOf(d) {
  return new Intl.DateTimeFormat(lang(), { hour: '2-digit', minute: '2-digit' }).format(d);
}

function weekdayName(d) {
  return new Intl.DateTimeFormat(lang(), { weekday: 'long' }).format(d);
}

// The repeat fields. host gives range() ({start, end} or null), itemIds(),
// table() and itemName(id); with dates, the list of dates is shown and kept
// up to date.
export class RepeatPanel {
  constructor(host, prefix, { dates = true } = {}) {
    this.host = host;
    this.showDates = dates;
    this.dropped = new Set();
    this.freq = h('select', { id: `${prefix}-repeat` },
      h('option', { value: 'none' }, t('rep.none')),
      FREQS.map((f) => h('option', { value: f }, t(`rep.${f}`, { weekday: '', date: '', nth: '' }))));
    this.interval = h('input', { type: 'number', id: `${prefix}-interval`, min: 1, max: 12, value: 1, class: 'narrow' });
    this.unit = h('span', { class: 'repeat-unit' });
    this.every = h('label', { class: 'repeat-every', for: `${prefix}-interval` }, h('span', {}, t('rep.every')), this.interval, this.unit);
    this.endCount = h('input', { type: 'radio', name: `${prefix}-ends`, value: 'count', checked: true, id: `${prefix}-ends-count` });
    this.endUntil = h('input', { type: 'radio', name: `${prefix}-ends`, value: 'until', id: `${prefix}-ends-until` });
    this.count = h('input', { type: 'number', id: `${prefix}-count`, min: 1, max: 366, value: 4, class: 'narrow', 'aria-label': t('rep.count') });
    this.until = h('input', { type: 'date', id: `${prefix}-until`, 'aria-label': t('rep.until') });
    this.count.addEventListener('input', () => { this.endCount.checked = true; });
    this.until.addEventListener('input', () => { this.endUntil.checked = true; });
    this.dates = h('div', { class: 'repeat-dates', 'aria-live': 'polite' });
    this.more = h('div', { class: 'repeat-more', hidden: true },
      h('div', { class: 'repeat-end', role: 'group', 'aria-label': t('rep.ends') },
        h('span', { class: 'repeat-end-label', 'aria-hidden': 'true' }, t('rep.ends')),
        h('label', { for: `${prefix}-ends-count`, class: 'check' }, this.endCount, t('rep.after')), this.count, h('span', {}, t('rep.times')),
        h('label', { for: `${prefix}-ends-until`, class: 'check' }, this.endUntil, t('rep.on')), this.until),
      h('p', { class: 'hint repeat-help' }, t('rep.help')),
      this.showDates ? this.dates : null);
    this.el = h('fieldset', { class: 'repeat-box' }, h('legend', {}, t('rep.legend')),
      h('div', { class: 'repeat-row' }, h('label', { for: `${prefix}-repeat` }, t('rep.repeats')), this.freq, this.every),
      this.more);
    this.seq = 0;
  }

  get active() {
    return this.freq.value !== 'none';
  }

  reset() {
    this.freq.value = 'none';
    this.interval.value = '1';
    this.count.value = '4';
    this.until.value = '';
    this.endCount.checked = true;
    this.dropped.clear();
    clear(this.dates);
    this.sync();
  }

  rule() {
    const until = this.endUntil.checked && this.until.value ? new Date(`${this.until.value}T00:00`) : null;
    return { freq: this.freq.value, interval: Number(this.interval.value) || 1, count: Number(this.count.value) || 1, until };
  }

  limit() {
    const table = this.host.table();
    return repeatLimit(table && table.duration_days);
  }

  // The occurrences of range by the rule ({list, cut}); range alone when
  // nothing repeats.
  plan(range) {
    if (!this.active) return { list: [range], cut: false };
    return occurrences(range.start, range.end, this.rule(), this.limit());
  }

  // The occurrences to book: the plan without the dropped dates.
  chosen(range) {
    return this.plan(range).list.filter((o) => !this.active || !this.dropped.has(localKey(o.start)));
  }

  // Shows what belongs to the chosen repeat and names the options after the
  // start's day.
  sync() {
    const range = this.host.range();
    const first = range ? range.start : new Date();
    const names = {
      weekly: t('rep.weekly', { weekday: weekdayName(first) }),
      monthlyDate: t('rep.monthlyDate', { date: first.getDate() }),
      monthlyWeekday: t('rep.monthlyWeekday', { nth: t(`rep.nth${nthWeekday(first)}`), weekday: weekdayName(first) }),
    };
    for (const option of this.freq.options) if (names[option.value]) option.textContent = names[option.value];
    const freq = this.freq.value;
    this.more.hidden = !this.active;
    this.every.hidden = !this.active || freq === 'weekdays';
    this.unit.textContent = this.active && freq !== 'weekdays' ? t(`rep.unit.${freq}`) : '';
  }

  // Called on every change of the host's form; the date list's own boxes
  // change nothing else.
  changed(event) {
    if (event && this.dates.contains(event.target)) return;
    this.sync();
    if (!this.showDates) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.refresh(), 250);
  }

  // Lists the dates with their marks: one read of the chosen items'
  // bookings over the whole span and one of the special days.
  async refresh() {
    const seq = ++this.seq;
    const range = this.host.range();
    if (!this.active || !range) {
      clear(this.dates);
      return;
    }
    const { list, cut } = this.plan(range);
    if (!list.length) {
      clear(this.dates);
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const itemIds = this.host.itemIds();
    const table = this.host.table();
    let rows = [];
    let special = new Map();
    let failed = null;
    try {
      const [answer, calendar] = await Promise.all([
        get(`/v0/reservations${query({ table_id: table.table_id, start_datetime: iso(first.start), end_datetime: iso(last.end) })}`),
        get(`/v0/calendar${query({ start_date: ymd(first.start), end_date: ymd(last.start) })}`),
      ]);
      rows = ((answer.data && answer.data.reservations) || []).filter((r) => itemIds.includes(r.item_id));
      special = new Map(((calendar.data && calendar.data.calendar) || []).map((d) => [d.date, d.type]));
    } catch (error) {
      failed = error;
    }
    if (seq !== this.seq) return;
    let marked = 0;
    const items = list.map((o) => {
      const key = localKey(o.start);
      const over = rows.filter((r) => new Date(r.start_datetime) < o.end && new Date(r.end_datetime) > o.start);
      const type = special.get(key);
      if (over.length || type !== undefined) marked++;
      const box = h('input', { type: 'checkbox', checked: !this.dropped.has(key), dataset: { date: key },
        onchange: () => { if (box.checked) this.dropped.delete(key); else this.dropped.add(key); } });
      return h('li', { class: `repeat-date${over.length ? ' overlap' : ''}${type !== undefined ? ' special' : ''}`, dataset: { date: key } },
        h('label', { class: 'check' }, box, `${formatDateTime(o.start, lang())} – ${timeOf(o.end)}`),
        over.length ? h('span', { class: 'repeat-mark mark-overlap' }, h('span', { 'aria-hidden': 'true' }, '⚠ '),
          t('rep.overlaps', { what: over.map((r) => `${this.host.itemName(r.item_id)} (${r.user_name}, ${hhmm(new Date(r.start_datetime))}–${hhmm(new Date(r.end_datetime))})`).join(', ') })) : null,
        type !== undefined ? h('span', { class: 'repeat-mark mark-special' }, h('span', { 'aria-hidden': 'true' }, '★ '),
          t('rep.special', { type: type === 'sh' ? t('cal.holiday') : type || t('cal.special') })) : null);
    });
    const limit = this.limit();
    clear(this.dates).append(...[
      h('p', { class: 'repeat-summary' }, marked ? t('rep.summaryMarks', { n: list.length, marked }) : t('rep.summary', { n: list.length })),
      cut ? h('p', { class: 'repeat-cut' }, t('rep.cut', {
        date: formatDay(addDays(limit, -1), lang(), { year: 'numeric', month: 'long', day: 'numeric' }),
        days: Number(table.duration_days) > 0 ? Math.min(Number(table.duration_days), MAX_DAYS) : MAX_DAYS,
      })) : null,
      failed ? h('p', { class: 'warn-text' }, t('rep.listFailed')) : null,
      h('ul', { class: 'repeat-list', 'aria-label': t('rep.datesLabel') }, items)].filter(Boolean));
  }
}

// The bookings of a table (a bulk as one) with what makes a series: the
// person, the items and the description.
function bookingsOf(rows) {
  const byKey = new Map();
  for (const r of rows) {
    const key = r.bulk_id > 0 ? `b${r.bulk_id}` : `r${r.reservation_id}`;
    let b = byKey.get(key);
    if (!b) {
      b = { key, rows: [], start: new Date(r.start_datetime), end: new Date(r.end_datetime), user_id: r.user_id,
        desc: r.reservation_desc || '' };
      byKey.set(key, b);
    }
    b.rows.push(r);
  }
  for (const b of byKey.values()) {
    b.rows.sort((x, y) => x.reservation_id - y.reservation_id);
    b.items = b.rows.map((r) => r.item_id).sort((x, y) => x - y).join(',');
  }
  return [...byKey.values()];
}

// "Cancel this one" and "Cancel this and the following ones", shown when a
// booking is followed by others of its series: in the reservation dialog and
// on each line of My bookings. host gives what differs between them:
//   tableId()          the booking's table
//   rows(start)        resolves to the table's rows around start (35 days
//                      before it to a year after), or rejects
//   single             the plain "Cancel" control, hidden while these show
//   cancelOne()        cancels the booking alone
//   messages           where a failure is told
//   done(n), failed()  after all n were cancelled, or after a failure
export class SeriesCancel {
  constructor(host) {
    this.host = host;
    this.note = h('p', { class: 'series-note', hidden: true });
    this.box = h('span', { class: 'series-buttons', hidden: true });
    this.seq = 0;
  }

  async open(r) {
    const seq = ++this.seq;
    const { host } = this;
    this.box.hidden = true;
    this.note.hidden = true;
    host.single.hidden = false;
    let rows;
    try {
      rows = await host.rows(new Date(r.start_datetime));
    } catch {
      return; // without the list, the booking is cancelled alone
    }
    if (seq !== this.seq) return;
    const all = bookingsOf(rows);
    const self = all.find((b) => b.rows.some((x) => x.reservation_id === r.reservation_id));
    if (!self) return;
    const alike = all.filter((b) => b !== self && b.user_id === self.user_id && b.items === self.items && b.desc === self.desc);
    const later = laterInSeries(self, alike);
    if (!later.length) return;
    const n = later.length + 1;
    this.note.textContent = t('rep.seriesNote', {
      n: later.length, first: formatDay(later[0].start, lang()), last: formatDay(later[later.length - 1].start, lang()),
    });
    clear(this.box).append(
      confirmButton(t('rep.cancelOne'), t('res.reallyCancel'), () => host.cancelOne(), { class: 'danger' }),
      confirmButton(t('rep.cancelFollowing', { n }), t('rep.reallyCancelN', { n }), () => this.cancel([self, ...later]),
        { class: 'danger', dataset: { series: n } }));
    host.single.hidden = true;
    this.box.hidden = false;
    this.note.hidden = false;
  }

  // Cancels each booking (a bulk by its first row) in date order.
  async cancel(bookings) {
    const { host } = this;
    let done = 0;
    for (const b of bookings) {
      try {
        await del(`/v0/reservations${query({ table_id: host.tableId(), reservation_id: b.rows[0].reservation_id })}`);
        done++;
      } catch (error) {
        if (error.status === 404) continue; // cancelled by someone else meanwhile
        showProblem(host.messages, error, t('rep.cancelPartly', { done, n: bookings.length }));
        await host.failed();
        return;
      }
    }
    await host.done(bookings.length);
  }
}

// The rows a series is looked for in: the table's listing from 35 days
// before the booking to a year after it.
export async function seriesRows(tableId, start) {
  const answer = await get(`/v0/reservations${query({ table_id: tableId, start_datetime: iso(addDays(start, -35)),
    end_datetime: iso(repeatLimit(0, start)) })}`);
  return (answer.data && answer.data.reservations) || [];
}
