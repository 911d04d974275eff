// My bookings: the signed-in person's bookings from today on, across every
// reservation table, by date, each with its items; each can be changed
// (times and description) or cancelled here. Read from the tables' own
// listings, a year ahead, with ETags, so a refresh of unchanged tables costs
// a 304 each.
import { put, del, query, ConditionalReader } from './api.js';
import { h, clear, showProblem, showNotice, busy, confirmButton } from './dom.js';
import { addTexts, t, lang } from './i18n.js';
import { displayName } from './identity.js';
import { startOfDay, ymd, iso, hhmm, toLocalInput, fromLocalInput, formatDay } from './dates.js';
import { repeatLimit } from './recurrence.js';
import { subscribeButton } from './subscribe.js';
import { SeriesCancel } from './repeat.js';
import { showWriteProblem, refusesOverlaps } from './refusal.js';
import { lastLooked, marksURL, othersChanges, whoAndWhen, storedMinute } from './mineMarks.js';

addTexts({
  en: {
    'tab.mine': 'My bookings',
    'mine.title': 'My bookings',
    'mine.of': 'Bookings of {name} from today on',
    'mine.signIn': 'Tell us who you are (at the top of the page) to see your bookings.',
    'mine.empty': 'You have no bookings from today on.',
    'mine.howTo': 'To book, open "Reservation", choose a table and drag across the grid, or press "+ New reservation" there.',
    'mine.toReservations': 'Go to the reservations',
    'mine.change': 'Change',
    'mine.changeWhat': '{items}, {when}',
    'mine.save': 'Save',
    'mine.readFailed': 'Your bookings could not be read.',
    'mine.partly': 'The bookings of {table} could not be read.',
  },
  ja: {
    'tab.mine': '自分の予約',
    'mine.title': '自分の予約',
    'mine.of': '{name} さんの今日以降の予約',
    'mine.signIn': '自分の予約を見るには、ページ上部で名乗ってください。',
    'mine.empty': '今日以降の予約はありません。',
    'mine.howTo': '予約するには「予約」を開き、予約表を選んで表の上をドラッグするか、「＋ 新しい予約」を押してください。',
    'mine.toReservations': '予約の画面へ',
    'mine.change': '変更',
    'mine.changeWhat': '{items}、{when}',
    'mine.save': '保存',
    'mine.readFailed': '自分の予約を読めませんでした。',
    'mine.partly': '{table} の予約を読めませんでした。',
  },
});

export function mountMyBookings(container, ctx) {
  const view = new MyBookings(container, ctx);
  view.start();
  return { unmount: () => view.stop() };
}

class MyBookings {
  constructor(container, ctx) {
    this.ctx = ctx;
    this.reader = new ConditionalReader();
    this.tables = [];
    this.itemNames = new Map();
    this.heading = h('p', { class: 'mine-of' });
    this.area = h('div', { class: 'area-messages' });
    this.list = h('div', { class: 'mine-list', 'aria-busy': 'true' });
    container.append(h('section', { class: 'my-bookings', 'aria-labelledby': 'mine-title' },
      h('div', { class: 'toolbar' },
        h('h2', { id: 'mine-title' }, t('mine.title')),
        subscribeButton(() => ({ tables: this.tables, tableId: this.shownTableId(), items: null,
          user: this.ctx.identity.user, mine: 'everywhere' }))),
      this.heading, this.area, this.list));
  }

  // The table the reservations page last showed, else the first.
  shownTableId() {
    const remembered = Number(localStorage.getItem('kavreno.table'));
    const shown = this.tables.find((tb) => tb.table_id === remembered) || this.tables[0];
    return shown && shown.table_id;
  }

  async start() {
    this.unsubscribe = this.ctx.identity.onChange(() => this.load(true));
    this.timer = setInterval(() => this.load(false), this.ctx.refreshSeconds * 1000);
    await this.load(true);
  }

  stop() {
    clearInterval(this.timer);
    if (this.unsubscribe) this.unsubscribe();
  }

  // Reads every table's bookings from today on; draws when something changed
  // (always when redraw).
  async load(redraw) {
    const seq = (this.seq = (this.seq || 0) + 1);
    const user = this.ctx.identity.user;
    if (!user) {
      this.list.setAttribute('aria-busy', 'false');
      this.heading.textContent = '';
      clear(this.list).append(h('p', { class: 'empty' }, t('mine.signIn')));
      return;
    }
    this.heading.textContent = t('mine.of', { name: displayName(user) });
    let changed = redraw;
    const today = startOfDay(new Date());
    try {
      const tables = await this.reader.read('/v0/tables');
      changed ||= tables.changed;
      this.tables = (tables.data && tables.data.tables) || [];
    } catch (error) {
      if (seq === this.seq) showProblem(this.area, error, t('mine.readFailed'));
      return;
    }
    const range = { start_datetime: iso(today), end_datetime: iso(repeatLimit(0, today)) };
    const answers = await Promise.allSettled(this.tables.map(async (tb) => {
      const [rows, items] = await Promise.all([
        this.reader.read(`/v0/reservations${query({ table_id: tb.table_id, ...range })}`),
        this.reader.read(`/v0/items${query({ table_id: tb.table_id })}`),
      ]);
      return { table: tb, rows, items };
    }));
    if (seq !== this.seq) return;
    const failed = [];
    const bookings = [];
    this.refuses = new Map();
    this.tableRows = new Map();
    answers.forEach((a, k) => {
      if (a.status === 'rejected') {
        failed.push(this.tables[k].table_name);
        return;
      }
      const { table, rows, items } = a.value;
      changed ||= rows.changed || items.changed;
      if (rows.changed) this.refuses.set(table.table_id, refusesOverlaps(rows.headers));
      for (const i of (items.data && items.data.items) || []) this.itemNames.set(i.item_id, i.item_name);
      const all = (rows.data && rows.data.reservations) || [];
      this.tableRows.set(table.table_id, all);
      const mine = all.filter((r) => r.user_id === user.user_id);
      bookings.push(...group(mine, table));
    });
    if (this.sinceFor !== user.user_id) {
      this.sinceFor = user.user_id;
      this.since = lastLooked(user.user_id);
      this.marks = null;
    }
    if (this.since) {
      try {
        const records = await this.reader.read(marksURL(user.user_id, this.since));
        if (seq !== this.seq) return;
        changed ||= records.changed;
        this.marks = othersChanges(records.data && records.data.history, user);
      } catch {
        // No history (an older server, or none kept): no marks.
        this.marks = null;
      }
    }
    if (failed.length) showProblem(this.area, { title: t('mine.readFailed'), detail: failed.map((n) => t('mine.partly', { table: n })).join(' ') });
    else if (this.readError) clear(this.area);
    this.readError = failed.length > 0;
    if (changed) this.render(bookings);
  }

  render(bookings) {
    this.list.setAttribute('aria-busy', 'false');
    // An open change form survives a refresh only when nothing changed.
    clear(this.list);
    this.cancelledByOthers();
    if (!bookings.length) {
      this.list.append(h('div', { class: 'empty mine-empty' },
        h('p', {}, t('mine.empty')), h('p', {}, t('mine.howTo')),
        h('a', { href: '#reservation', class: 'button-link' }, t('mine.toReservations'))));
      return;
    }
    bookings.sort((a, b) => a.start - b.start || a.table.table_name.localeCompare(b.table.table_name));
    const byDay = new Map();
    for (const b of bookings) {
      const key = ymd(b.start < startOfDay(new Date()) ? startOfDay(new Date()) : b.start);
      if (!byDay.has(key)) byDay.set(key, []);
      byDay.get(key).push(b);
    }
    for (const [key, list] of byDay) {
      const day = new Date(`${key}T00:00`);
      const headingId = `mine-day-${key}`;
      this.list.append(h('section', { class: 'mine-day', 'aria-labelledby': headingId, dataset: { date: key } },
        h('h3', { id: headingId }, formatDay(day, lang(), { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' })),
        h('ul', {}, list.map((b) => this.entry(b)))));
    }
  }

  when(b) {
    const sameDay = ymd(b.start) === ymd(b.end) || (b.end - startOfDay(b.end) === 0 && b.end - b.start <= 86400000);
    const end = sameDay ? hhmm(b.end) : `${formatDay(b.end, lang())} ${hhmm(b.end)}`;
    return `${hhmm(b.start)}–${end}`;
  }

  entry(b) {
    const items = b.rows.map((r) => this.itemNames.get(r.item_id) || `#${r.item_id}`).join(', ');
    const when = this.when(b);
    const what = t('mine.changeWhat', { items, when });
    const li = h('li', { class: 'mine-row', dataset: { reservationId: b.rows[0].reservation_id, tableId: b.table.table_id } });
    const messages = h('div', { class: 'dialog-messages' });
    const change = h('button', { type: 'button', 'aria-label': `${t('mine.change')} – ${what}`, 'aria-expanded': 'false',
      onclick: () => this.editor(b, li, messages, change) }, t('mine.change'));
    const cancel = confirmButton(t('res.cancelReservation'), t('res.reallyCancel'), () => this.cancel(b, messages),
      { class: 'danger' }, what);
    // A booking followed by others of its series offers to cancel them too,
    // found in the table's rows as the reservation dialog finds them.
    const series = new SeriesCancel({
      tableId: () => b.table.table_id,
      rows: async () => this.tableRows.get(b.table.table_id) || [],
      single: cancel,
      cancelOne: () => this.cancel(b, messages),
      messages,
      done: async (n) => {
        showNotice(this.area, t('rep.cancelledN', { n }));
        await this.load(true);
      },
      failed: () => this.load(true),
    });
    series.open(b.rows[0]);
    li.append(
      h('span', { class: 'mine-when' }, when),
      h('span', { class: 'mine-what' },
        h('strong', { class: 'mine-items' }, items),
        h('span', { class: 'mine-table' }, ` · ${b.table.table_name}`),
        b.desc ? h('span', { class: 'mine-desc' }, ` · ${b.desc}`) : null),
      h('span', { class: 'mine-buttons' }, change, cancel, series.box),
      series.note,
      messages);
    const record = this.marks && b.rows.map((r) => this.marks.changed.get(r.reservation_id)).find(Boolean);
    if (record) li.insertBefore(h('span', { class: 'mine-mark' }, t('mine.changedBy', whoAndWhen(record))), messages);
    return li;
  }

  // The person's bookings someone else cancelled since the last visit.
  cancelledByOthers() {
    const records = (this.marks && this.marks.cancelled) || [];
    if (!records.length) return;
    const lines = records.map((r) => h('li', {}, t('mine.cancelledBy', {
      items: this.itemNames.get(r.before.item_id) || `#${r.before.item_id}`,
      start: storedMinute(r.before.start_datetime), ...whoAndWhen(r),
    })));
    this.list.append(h('section', { class: 'mine-cancelled', 'aria-labelledby': 'mine-cancelled-title' },
      h('h3', { id: 'mine-cancelled-title' }, t('mine.cancelledTitle')),
      h('ul', {}, lines),
      h('p', { class: 'hint' }, t('mine.declared'))));
  }

  // The change form of one booking, below its line.
  editor(b, li, messages, toggle) {
    const open = li.querySelector('form');
    if (open) {
      open.remove();
      toggle.setAttribute('aria-expanded', 'false');
      return;
    }
    const key = b.rows[0].reservation_id;
    const start = h('input', { type: 'datetime-local', id: `mine-start-${key}`, required: true, step: 60, value: toLocalInput(b.start) });
    const end = h('input', { type: 'datetime-local', id: `mine-end-${key}`, required: true, step: 60, value: toLocalInput(b.end) });
    const desc = h('input', { type: 'text', id: `mine-desc-${key}`, maxlength: 1000, value: b.desc });
    const save = h('button', { type: 'submit', class: 'primary' }, t('mine.save'));
    const form = h('form', { class: 'mine-edit', onsubmit: (e) => { e.preventDefault(); busy(save, () => this.save(b, { start, end, desc }, messages)); } },
      h('label', { for: start.id }, t('res.start'), start),
      h('label', { for: end.id }, t('res.end'), end),
      h('label', { for: desc.id }, t('res.desc'), desc),
      h('div', { class: 'dialog-buttons' }, save));
    li.insertBefore(form, messages);
    toggle.setAttribute('aria-expanded', 'true');
    start.focus();
  }

  async save(b, fields, messages) {
    const start = fromLocalInput(fields.start.value);
    const end = fromLocalInput(fields.end.value);
    clear(messages);
    if (!start || !end) return showNotice(messages, t('res.needTimes'), 'warning');
    if (end <= start) return showNotice(messages, t('res.endBeforeStart'), 'warning');
    try {
      await put(`/v0/reservations${query({ table_id: b.table.table_id })}`, {
        reservations: [{
          reservation_id: b.rows[0].reservation_id, item_ids: b.rows.map((r) => r.item_id), user_id: b.rows[0].user_id,
          start_datetime: iso(start), end_datetime: iso(end), reservation_desc: fields.desc.value,
        }],
      });
    } catch (error) {
      showWriteProblem(messages, error, t('res.changeFailed'), this.refuses.get(b.table.table_id));
      return undefined;
    }
    showNotice(this.area, t('res.changed'));
    await this.load(true);
    return undefined;
  }

  async cancel(b, messages) {
    try {
      await del(`/v0/reservations${query({ table_id: b.table.table_id, reservation_id: b.rows[0].reservation_id })}`);
    } catch (error) {
      showProblem(messages, error, t('res.cancelFailed'));
      return;
    }
    showNotice(this.area, t('res.cancelled'));
    await this.load(true);
  }
}

// One entry per booking: a bulk's rows together.
function group(rows, table) {
  const byKey = new Map();
  for (const r of rows) {
    const key = r.bulk_id > 0 ? `b${r.bulk_id}` : `r${r.reservation_id}`;
    if (!byKey.has(key)) {
      byKey.set(key, { table, rows: [], start: new Date(r.start_datetime), end: new Date(r.end_datetime), desc: r.reservation_desc || '' });
    }
    byKey.get(key).rows.push(r);
  }
  for (const b of byKey.values()) b.rows.sort((x, y) => x.reservation_id - y.reservation_id);
  return [...byKey.values()];
}
