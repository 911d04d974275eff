// The reservation view: a reservation table's items as rows and time as
// columns, for a day or a week. Dragging across the grid books the selected
// range on the selected items (several items make one bulk); a reservation
// opens to be changed or cancelled as a whole. This file holds the view's
// state, its toolbar and its reads; the grid is drawn in reservationGrid.js,
// a range is chosen in reservationSelection.js, and the booking and change
// dialogs are reservationDialog.js.
import { get, query, ConditionalReader } from './api.js';
import { h, clear, showProblem } from './dom.js';
import { t, lang } from './i18n.js';
import { startOfDay, addDays, addMinutes, startOfWeek, ymd, parseYmd, iso, apiDate, formatDay, formatDateTime } from './dates.js';
import { refusesOverlaps } from './refusal.js';
import { FinderDialog } from './finder.js';
import { subscribeButton } from './subscribe.js';
import { MODES, gridMethods } from './reservationGrid.js';
import { selectionMethods } from './reservationSelection.js';
import { BookingDialog, DetailDialog, rangeProblem } from './reservationDialog.js';

export { rangeProblem };

const store = {
  get(key, fallback) {
    return localStorage.getItem(`kavreno.${key}`) ?? fallback;
  },
  set(key, value) {
    localStorage.setItem(`kavreno.${key}`, String(value));
  },
};

export function mountReservations(container, ctx) {
  const view = new ReservationView(container, ctx);
  view.start();
  return { unmount: () => view.stop() };
}

class ReservationView {
  constructor(container, ctx) {
    this.ctx = ctx;
    this.reader = new ConditionalReader();
    this.tables = [];
    this.items = [];
    this.rows = [];
    this.special = new Map();
    this.lastUses = new Map();
    this.tableId = Number(store.get('table', 0));
    this.mode = store.get('mode', 'week') === 'day' ? 'day' : 'week';
    this.anchor = startOfDay(new Date());
    this.build(container);
  }

  build(container) {
    this.tableSelect = h('select', { id: 'table', onchange: () => this.chooseTable(Number(this.tableSelect.value)) });
    this.modeButtons = Object.keys(MODES).map((mode) =>
      h('button', { type: 'button', dataset: { mode }, 'aria-pressed': String(mode === this.mode),
        onclick: () => this.setMode(mode) }, t(`res.${mode}`)));
    this.dateInput = h('input', { type: 'date', 'aria-label': t('res.date'),
      onchange: () => { const d = parseYmd(this.dateInput.value); if (d) { this.anchor = d; this.reload(); } } });
    this.rangeLabel = h('span', { class: 'range-label', 'aria-live': 'polite' });
    this.tableDesc = h('p', { class: 'table-desc' });
    this.area = h('div', { class: 'area-messages' });
    this.grid = h('div', { class: 'timeline-wrap' });
    // The whole text of a reservation, shown beside it on hover and focus.
    this.tip = h('div', { class: 'tl-tip', 'aria-hidden': 'true', hidden: true });
    this.booking = new BookingDialog(this);
    this.detail = new DetailDialog(this);
    this.finder = new FinderDialog(this);
    this.printTitle = h('p', { class: 'print-title' });

    container.append(
      h('section', { class: 'reservations', 'aria-labelledby': 'res-title' },
        h('h2', { id: 'res-title', class: 'visually-hidden' }, t('tab.reservation')),
        h('div', { class: 'toolbar' },
          h('label', { class: 'field-inline' }, h('span', {}, t('res.table')), this.tableSelect),
          h('div', { class: 'segmented', role: 'group', 'aria-label': t('res.viewMode') }, this.modeButtons),
          h('div', { class: 'nav-buttons' },
            h('button', { type: 'button', 'aria-label': t('res.prev'), onclick: () => this.step(-1) }, '‹'),
            h('button', { type: 'button', onclick: () => { this.anchor = startOfDay(new Date()); this.reload(); } }, t('res.today')),
            h('button', { type: 'button', 'aria-label': t('res.next'), onclick: () => this.step(1) }, '›'),
            this.dateInput),
          this.rangeLabel,
          h('button', { type: 'button', id: 'find-free', onclick: () => this.finder.open() }, t('find.open')),
          subscribeButton(() => ({ tables: this.tables, tableId: this.tableId, items: this.items, user: this.ctx.identity.user })),
          h('button', { type: 'button', class: 'primary', id: 'new-reservation', onclick: () => this.openBooking() },
            t('res.new'))),
        this.printTitle, this.tableDesc, this.area, this.grid,
        h('p', { class: 'hint', id: 'res-hint' }, t('res.hint')),
        this.tip, this.booking.dialog, this.detail.dialog, this.finder.dialog));
  }

  async start() {
    this.unsubscribe = this.ctx.identity.onChange(() => this.render());
    this.timer = setInterval(() => this.refresh(), this.ctx.refreshSeconds * 1000);
    try {
      const answer = await get('/v0/tables');
      this.tables = (answer.data && answer.data.tables) || [];
    } catch (error) {
      showProblem(this.area, error, t('res.tablesFailed'));
      return;
    }
    clear(this.tableSelect);
    for (const table of this.tables) {
      this.tableSelect.append(h('option', { value: table.table_id }, table.table_name));
    }
    if (!this.tables.length) {
      clear(this.grid).append(h('p', { class: 'empty' }, t('res.noTables')));
      return;
    }
    if (!this.tables.some((tb) => tb.table_id === this.tableId)) this.tableId = this.tables[0].table_id;
    await this.chooseTable(this.tableId);
  }

  stop() {
    clearInterval(this.timer);
    if (this.unsubscribe) this.unsubscribe();
  }

  get geometry() {
    const mode = MODES[this.mode];
    const start = this.mode === 'week' ? startOfWeek(this.anchor) : startOfDay(this.anchor);
    const end = addDays(start, mode.days);
    const slotsPerDay = (24 * 60) / mode.slotMinutes;
    return { ...mode, start, end, slotsPerDay, slots: slotsPerDay * mode.days };
  }

  get table() {
    return this.tables.find((tb) => tb.table_id === this.tableId);
  }

  itemName(id) {
    const item = this.items.find((i) => i.item_id === id);
    return item ? item.item_name : `#${id}`;
  }

  async chooseTable(id) {
    this.tableId = id;
    this.tableSelect.value = String(id);
    store.set('table', id);
    const table = this.table;
    this.tableDesc.textContent = (table && table.table_desc) || '';
    let items = [];
    try {
      const answer = await get(`/v0/items${query({ table_id: id })}`);
      items = (answer.data && answer.data.items) || [];
    } catch (error) {
      showProblem(this.area, error, t('res.itemsFailed'));
    }
    // Another table was chosen while this one loaded: its answer wins.
    if (id !== this.tableId) return;
    this.items = items;
    await this.reload();
  }

  setMode(mode) {
    // From a week to a day: today when it lies in that week, else its Monday.
    if (mode === 'day' && this.mode === 'week') {
      const g = this.geometry;
      const today = startOfDay(new Date());
      this.anchor = today >= g.start && today < g.end ? today : g.start;
    }
    this.mode = mode;
    store.set('mode', mode);
    for (const b of this.modeButtons) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
    this.reload();
  }

  step(direction) {
    this.anchor = addDays(this.geometry.start, direction * MODES[this.mode].days);
    this.reload();
  }

  // Reads the reservations, special days and last uses of the shown range.
  // Answers with changed === false cost a 304 and redraw nothing.
  async load() {
    const g = this.geometry;
    const tableId = this.tableId;
    const urls = {
      rows: `/v0/reservations${query({ table_id: tableId, start_datetime: iso(g.start), end_datetime: iso(g.end) })}`,
      calendar: `/v0/calendar${query({ start_date: apiDate(ymd(g.start)), end_date: apiDate(ymd(addDays(g.end, -1))) })}`,
      lastUses: `/v0/reservations${query({ last_uses: 1, table_id: tableId, datetime: iso(new Date()) })}`,
    };
    let changed = false;
    let partly = false;
    const [rows, calendar] = await Promise.allSettled([this.reader.read(urls.rows), this.reader.read(urls.calendar)]);
    if (rows.status === 'rejected') throw rows.reason;
    changed ||= rows.value.changed;
    if (rows.value.changed) this.rejectOverlaps = refusesOverlaps(rows.value.headers);
    this.rows = (rows.value.data && rows.value.data.reservations) || [];
    if (calendar.status === 'fulfilled') {
      changed ||= calendar.value.changed;
      this.special = new Map(((calendar.value.data && calendar.value.data.calendar) || []).map((d) => [d.date, d.type]));
    } else {
      this.readFailed(calendar.reason, t('res.calendarFailed'));
      partly = true;
    }
    // Who has an item now changes with the clock as well as with the data:
    // asked again when the reservations changed, else once a minute.
    if (changed || tableId !== this.lastUsesTable || Date.now() - (this.lastUsesAt || 0) >= 60000) {
      try {
        const answer = await get(urls.lastUses);
        const list = (answer.data && answer.data.reservations) || [];
        const next = new Map(list.map((r) => [r.item_id, r]));
        changed ||= JSON.stringify([...next]) !== JSON.stringify([...this.lastUses]);
        this.lastUses = next;
        this.lastUsesAt = Date.now();
        this.lastUsesTable = tableId;
      } catch (error) {
        this.readFailed(error, t('res.lastUsesFailed'));
        partly = true;
      }
    }
    // Everything read again: a read error shown before has passed.
    if (!partly) this.readOk();
    return changed;
  }

  readFailed(error, context) {
    showProblem(this.area, error, context);
    this.readError = true;
  }

  readOk() {
    if (this.readError) clear(this.area);
    this.readError = false;
  }

  async reload() {
    this.dateInput.value = ymd(this.anchor);
    const g = this.geometry;
    this.rangeLabel.textContent = this.mode === 'day'
      ? formatDay(g.start, lang(), { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' })
      : `${formatDay(g.start, lang(), { year: 'numeric', month: 'short', day: 'numeric' })} – ${formatDay(addDays(g.end, -1), lang(), { month: 'short', day: 'numeric' })}`;
    this.printTitle.textContent = `${this.table ? this.table.table_name : ''} · ${this.rangeLabel.textContent}`;
    // Only the latest of several overlapping reloads draws.
    const seq = (this.reloadSeq = (this.reloadSeq || 0) + 1);
    let failure = null;
    try {
      await this.load();
    } catch (error) {
      failure = error;
    }
    if (seq !== this.reloadSeq) return;
    if (failure) {
      this.rows = [];
      this.stale = true;
      this.readFailed(failure, t('res.loadFailed'));
    }
    this.render();
  }

  async refresh() {
    if (!this.table || this.selection || this.keySelection) return;
    const seq = this.reloadSeq;
    try {
      const changed = await this.load();
      if ((changed || this.stale) && seq === this.reloadSeq) {
        this.stale = false;
        this.render();
      }
    } catch (error) {
      this.readFailed(error, t('res.loadFailed'));
    }
  }

  openBooking(itemIds = [], start = null, end = null) {
    if (!this.table) return;
    let from = start;
    if (!from) {
      from = new Date();
      from.setMinutes(from.getMinutes() < 30 ? 30 : 60, 0, 0);
      if (this.anchor > from) from = addMinutes(this.anchor, 9 * 60);
    }
    this.booking.open(itemIds, from, end || addMinutes(from, 60));
  }

  // Reservations of itemIds that overlap one of ranges ([{start, end}], in
  // order), read fresh from the server in one listing; those in exclude
  // (reservation ids) are left out. Touching ranges do not overlap.
  async overlaps(itemIds, ranges, exclude = new Set()) {
    const answer = await get(`/v0/reservations${query({ table_id: this.tableId, start_datetime: iso(ranges[0].start),
      end_datetime: iso(ranges[ranges.length - 1].end) })}`);
    this.rejectOverlaps = refusesOverlaps(answer.headers);
    return ((answer.data && answer.data.reservations) || []).filter((r) =>
      itemIds.includes(r.item_id) && !exclude.has(r.reservation_id) &&
      ranges.some((o) => new Date(r.start_datetime) < o.end && new Date(r.end_datetime) > o.start));
  }

  // Why o ({start, end}) cannot be booked on the shown table, or null.
  rangeProblem(o) {
    return rangeProblem(this.table, o.start, o.end);
  }

  overlapText(r) {
    return t('res.overlapLine', {
      item: this.itemName(r.item_id), name: r.user_name,
      from: formatDateTime(new Date(r.start_datetime), lang()), to: formatDateTime(new Date(r.end_datetime), lang()),
    });
  }
}

// The grid's drawing and the choosing of a range on it are the view's own
// methods, written in files of their own.
Object.assign(ReservationView.prototype, gridMethods, selectionMethods);
