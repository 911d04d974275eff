// The reservation view: a reservation table's items as rows and time as
// columns, for a day or a week. Dragging across the grid books the selected
// range on the selected items (several items make one bulk); a reservation
// opens to be changed or cancelled as a whole.
import { get, post, put, del, query, ConditionalReader } from './api.js';
import { h, clear, showProblem, showNotice, busy, confirmButton } from './dom.js';
import { t, lang } from './i18n.js';
import { displayName } from './identity.js';
import {
  startOfDay, addDays, addMinutes, startOfWeek, ymd, parseYmd, toLocalInput, fromLocalInput, iso, apiDate, hhmm,
  formatDay, formatDateTime,
} from './dates.js';
import { historyLine } from './historyLine.js';
import { RepeatPanel, SeriesCancel, seriesRows } from './repeat.js';
import { refusesOverlaps, showWriteProblem } from './refusal.js';
import { FinderDialog } from './finder.js';
import { subscribeButton } from './subscribe.js';

// The day view places reservations by time on half-hour columns; the week
// view has a column a day holding each day's reservations with their times.
// A range of several days selected in the week view books office hours of
// the chosen days; a single cell, in either view, proposes one hour.
const MODES = {
  day: { days: 1, slotMinutes: 30, labelEvery: 2 },
  week: { days: 7, slotMinutes: 24 * 60, labelEvery: 1 },
};
const OFFICE_HOURS = [9, 18];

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

  render() {
    const g = this.geometry;
    // A redraw keeps the focus on the same cell or reservation.
    const active = this.grid.contains(document.activeElement) ? document.activeElement : null;
    const focusCell = active && active.classList.contains('tl-cell') ? { row: Number(active.dataset.row), slot: Number(active.dataset.slot) } : null;
    const focusBar = active && active.dataset.reservationId ? active.dataset.reservationId : null;
    this.hideTip();
    clear(this.grid);
    if (!this.table) return;
    if (!this.items.length) {
      this.grid.append(h('p', { class: 'empty' }, t('res.noItems')));
      return;
    }
    const me = this.ctx.identity.user;
    const rangeText = this.rangeLabel.textContent;
    const timeline = h('div', { class: `timeline mode-${this.mode}`, style: `--slots:${g.slots}`, role: 'grid',
      dataset: { start: ymd(g.start), table: this.tableId },
      'aria-label': t('res.gridLabel', { table: this.table.table_name, range: rangeText }),
      'aria-describedby': 'res-hint' });

    // Day headers (special days marked) and, in the day view, hour labels.
    // Every cell names its own day and time, so screen readers skip them.
    const dayHead = h('div', { class: 'tl-row tl-head', 'aria-hidden': 'true' }, h('div', { class: 'tl-label' }));
    const dayTrack = h('div', { class: 'tl-track' });
    const today = ymd(new Date());
    for (let d = 0; d < g.days; d++) {
      const day = addDays(g.start, d);
      const key = ymd(day);
      const type = this.special.get(key);
      dayTrack.append(h('div', {
        class: `tl-day ${dayClass(day)}${type !== undefined ? ' special' : ''}${key === today ? ' today' : ''}`,
        style: `grid-column: span ${g.slotsPerDay}`, dataset: { date: key },
        title: type !== undefined ? specialLabel(type) : null,
      }, formatDay(day, lang()), type !== undefined ? h('span', { class: 'special-mark' }, ` ${specialLabel(type)}`) : null));
    }
    dayHead.append(dayTrack);
    timeline.append(dayHead);
    if (this.mode === 'day') {
      const hourTrack = h('div', { class: 'tl-track' });
      for (let s = 0; s < g.slotsPerDay; s += g.labelEvery) {
        hourTrack.append(h('div', { class: 'tl-hour', style: `grid-column: span ${g.labelEvery}` },
          String((s * g.slotMinutes) / 60)));
      }
      timeline.append(h('div', { class: 'tl-row tl-head tl-hours', 'aria-hidden': 'true' }, h('div', { class: 'tl-label' }), hourTrack));
    }

    const showsToday = today >= ymd(g.start) && today < ymd(g.end);
    this.cells = [];
    this.items.forEach((item, rowIndex) => {
      const track = h('div', { class: 'tl-track', role: 'none' });
      const cells = [];
      const bars = this.rows.filter((r) => r.item_id === item.item_id);
      for (let s = 0; s < g.slots; s++) {
        const day = addDays(g.start, Math.floor(s / g.slotsPerDay));
        const special = this.special.has(ymd(day)) ? ' special' : '';
        const [from, to] = this.slotRange(s);
        const taken = bars.filter((r) => new Date(r.start_datetime) < to && new Date(r.end_datetime) > from);
        const label = [item.item_name, this.mode === 'day' ? `${formatDay(from, lang())} ${hhmm(from)}–${hhmm(to)}` : formatDay(from, lang()),
          taken.length ? t('res.cellTaken', { names: [...new Set(taken.map((r) => r.user_name))].join(', ') }) : t('res.cellFree')].join(', ');
        const cell = h('div', { class: `tl-cell ${dayClass(day)}${special}${s % g.slotsPerDay === 0 ? ' day-start' : ''}`,
          role: 'gridcell', tabindex: '-1', dataset: { row: rowIndex, slot: s } }, h('span', { class: 'visually-hidden' }, label));
        cells.push(cell);
        track.append(cell);
      }
      this.cells.push(cells);
      if (this.mode === 'day') {
        // Each bar lies in the cell where it begins (for the grid's
        // structure); it is placed on the whole track.
        const lanes = layoutLanes(bars);
        for (const r of bars) {
          const first = Math.max(0, Math.min(g.slots - 1, Math.floor((new Date(r.start_datetime) - g.start) / (g.slotMinutes * 60000))));
          cells[first].append(this.bar(r, g, lanes, me));
        }
        track.style.setProperty('--lanes', String(Math.max(1, lanes.count)));
      } else {
        cells.forEach((cell, d) => {
          const dayStart = addDays(g.start, d);
          const dayEnd = addDays(g.start, d + 1);
          for (const r of bars) {
            if (new Date(r.start_datetime) < dayEnd && new Date(r.end_datetime) > dayStart) {
              cell.append(this.chip(r, dayStart, dayEnd, me));
            }
          }
        });
      }
      timeline.append(h('div', { class: 'tl-row', role: 'row', dataset: { itemId: item.item_id } },
        h('div', { class: 'tl-label', role: 'rowheader', title: item.item_desc || null },
          h('span', { class: 'item-name' }, item.item_name), showsToday ? this.nowLine(item) : null),
        track));
    });
    if (this.mode === 'day' && ymd(g.start) === today) {
      timeline.style.setProperty('--now-frac', String((Date.now() - g.start) / (g.end - g.start)));
      timeline.classList.add('has-now');
    }
    if (this.mode === 'day') this.grid.append(this.printDay(g));
    timeline.addEventListener('pointerdown', (e) => this.selectStart(e));
    timeline.addEventListener('keydown', (e) => this.gridKey(e));
    timeline.addEventListener('focusin', (e) => this.showTipFor(e.target));
    timeline.addEventListener('focusout', () => this.hideTip());
    timeline.addEventListener('pointerover', (e) => this.showTipFor(e.target));
    timeline.addEventListener('pointerleave', () => this.hideTip());
    this.grid.append(timeline);

    // One cell takes the Tab key: the one focused before, else the first
    // slot of office hours today (or of the first day).
    const start = focusCell && this.cells[focusCell.row] && this.cells[focusCell.row][focusCell.slot] ? focusCell : this.homeCell();
    this.cells[start.row][start.slot].tabIndex = 0;
    if (focusCell) this.cells[start.row][start.slot].focus();
    else if (focusBar) {
      const bar = timeline.querySelector(`.tl-bar[data-reservation-id="${focusBar}"]`);
      if (bar) bar.focus();
    }
    if (this.mode === 'day' && !this.scrolled) {
      // Office hours first: the morning is at the left edge.
      this.grid.scrollLeft = (this.grid.scrollWidth - this.grid.clientWidth > 0) ? timeline.scrollWidth * (7 / 24) : 0;
      this.scrolled = true;
    }
  }

  // The day as it prints, whatever the screen's scroll: the hours from the
  // first booking's to the last one's (at least the office hours), every
  // item's name in its own column and each booking's whole text, wrapped
  // in place of cut. Shown only in print, where it stands for the grid.
  printDay(g) {
    const halfHour = 30 * 60000;
    let first = OFFICE_HOURS[0] * 2;
    let last = OFFICE_HOURS[1] * 2;
    const rows = this.rows.filter((r) => this.items.some((i) => i.item_id === r.item_id));
    for (const r of rows) {
      first = Math.min(first, Math.max(0, Math.floor((new Date(r.start_datetime) - g.start) / halfHour / 2) * 2));
      last = Math.max(last, Math.min(48, Math.ceil((new Date(r.end_datetime) - g.start) / halfHour / 2) * 2));
    }
    const slots = last - first;
    const hours = h('div', { class: 'pd-track pd-hours' });
    for (let s = first; s < last; s += 2) hours.append(h('div', { style: `grid-column: span 2` }, `${s / 2}:00`));
    const sheet = h('div', { class: 'print-day', 'aria-hidden': 'true', style: `--pd-slots:${slots}` },
      h('div', { class: 'pd-row pd-head' }, h('div', { class: 'pd-name' }), hours));
    for (const item of this.items) {
      const track = h('div', { class: 'pd-track' });
      // Lanes by the half-hour columns each box takes, so that two boxes
      // in one column never share a line.
      const laneEnds = [];
      const bookings = rows.filter((r) => r.item_id === item.item_id)
        .sort((a, b) => new Date(a.start_datetime) - new Date(b.start_datetime));
      for (const r of bookings) {
        const start = new Date(r.start_datetime);
        const end = new Date(r.end_datetime);
        const from = Math.max(first, Math.min(last - 1, Math.floor((start - g.start) / halfHour)));
        // A short booking's box is widened to an hour and a half (its times
        // stay written in it), so that its text is not one word a line.
        const to = Math.min(last, Math.max(from + 3, Math.ceil((end - g.start) / halfHour)));
        let lane = laneEnds.findIndex((e) => e <= from);
        if (lane < 0) lane = laneEnds.length;
        laneEnds[lane] = to;
        const times = `${start < g.start ? '→' : hhmm(start)}–${end > g.end ? '→' : hhmm(end)}`;
        track.append(h('div', {
          class: `pd-bar${this.ctx.identity.user && r.user_id === this.ctx.identity.user.user_id ? ' mine' : ''}`,
          style: `grid-column: ${from - first + 1} / ${to - first + 1}; grid-row: ${lane + 1}`,
        }, h('b', {}, times), ` ${r.user_name}${r.reservation_desc ? ` · ${r.reservation_desc}` : ''}`));
      }
      sheet.append(h('div', { class: 'pd-row', dataset: { itemId: item.item_id } },
        h('div', { class: 'pd-name' }, item.item_name), track));
    }
    return sheet;
  }

  // [start, end) of a slot of the shown range.
  slotRange(s) {
    const g = this.geometry;
    const from = addMinutes(addDays(g.start, Math.floor(s / g.slotsPerDay)), (s % g.slotsPerDay) * g.slotMinutes);
    return [from, this.mode === 'day' ? addMinutes(from, g.slotMinutes) : addDays(from, 1)];
  }

  homeCell() {
    const g = this.geometry;
    const now = new Date();
    const inRange = now >= g.start && now < g.end;
    if (this.mode === 'week') return { row: 0, slot: inRange ? Math.floor((startOfDay(now) - g.start) / 86400000) : 0 };
    const hour = inRange ? now.getHours() : OFFICE_HOURS[0];
    return { row: 0, slot: Math.min(g.slots - 1, (hour * 60) / g.slotMinutes) };
  }

  // Arrow keys move between cells, Shift with an arrow widens the choice,
  // Enter or Space books the chosen cells, Escape drops the choice.
  gridKey(e) {
    const cell = e.target.closest('.tl-cell');
    if (!cell || e.target !== cell) return;
    const g = this.geometry;
    const at = { row: Number(cell.dataset.row), slot: Number(cell.dataset.slot) };
    const moves = {
      ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0],
      Home: [0, -at.slot], End: [0, g.slots - 1 - at.slot],
    };
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const sel = this.keySelection && this.keySelection.moved ? this.keySelection : { from: at, to: at, moved: false };
      this.keySelection = null;
      this.paintSelection();
      this.finishSelection(sel);
      return;
    }
    if (e.key === 'Escape' && this.keySelection) {
      this.keySelection = null;
      this.paintSelection();
      return;
    }
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    const to = {
      row: Math.max(0, Math.min(this.cells.length - 1, at.row + move[0])),
      slot: Math.max(0, Math.min(g.slots - 1, at.slot + move[1])),
    };
    if (e.shiftKey) {
      if (!this.keySelection) this.keySelection = { from: at, to: at, moved: false };
      this.keySelection.to = to;
      this.keySelection.moved = true;
    } else this.keySelection = null;
    this.paintSelection();
    const next = this.cells[to.row][to.slot];
    cell.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  }

  showTipFor(target) {
    const bar = target && target.closest && target.closest('.tl-bar');
    if (!bar || !bar.dataset.tip) return;
    this.tip.textContent = bar.dataset.tip;
    this.tip.hidden = false;
    const box = bar.getBoundingClientRect();
    const width = Math.min(320, window.innerWidth - 16);
    this.tip.style.maxWidth = `${width}px`;
    this.tip.style.left = `${Math.max(8, Math.min(box.left, window.innerWidth - width - 8))}px`;
    this.tip.style.top = `${box.bottom + 4}px`;
  }

  hideTip() {
    if (this.tip) this.tip.hidden = true;
  }

  nowLine(item) {
    const last = this.lastUses.get(item.item_id);
    const now = new Date();
    if (last && new Date(last.start_datetime) <= now && new Date(last.end_datetime) > now) {
      return h('small', { class: 'now busy', dataset: { testid: 'now' } },
        t('res.nowInUse', { name: last.user_name, until: untilText(new Date(last.end_datetime), now) }));
    }
    return h('small', { class: 'now free', dataset: { testid: 'now' } }, t('res.nowFree'));
  }

  // What a reservation's button shows and says, in either view.
  describe(r, me) {
    const start = new Date(r.start_datetime);
    const end = new Date(r.end_datetime);
    const conflict = this.rows.some((o) => o !== r && o.item_id === r.item_id &&
      new Date(o.start_datetime) < end && new Date(o.end_datetime) > start);
    const classes = ['tl-bar'];
    if (r.bulk_id > 0) classes.push('bulk');
    const mine = Boolean(me && r.user_id === me.user_id);
    if (mine) classes.push('mine');
    if (conflict) classes.push('conflict');
    const label = `${r.user_name}${r.reservation_desc ? ` · ${r.reservation_desc}` : ''}`;
    const when = `${formatDateTime(start, lang())} – ${formatDateTime(end, lang())}`;
    const tip = [label, when, this.itemName(r.item_id), r.bulk_id > 0 ? t('res.bulk') : null,
      conflict ? `⚠ ${t('res.overlap')}` : null].filter(Boolean).join('\n');
    // What the bar shows is followed, for screen readers, by what it does
    // not show: the whole time, the item and the marks.
    const more = ['', when, this.itemName(r.item_id), mine ? t('res.yours') : null,
      r.bulk_id > 0 ? t('res.bulk') : null, conflict ? t('res.overlap') : null].filter((x) => x !== null).join(', ');
    const name = h('span', { class: 'visually-hidden' }, more);
    return { start, end, classes, label, tip, name, conflict };
  }

  marks(r, conflict) {
    return [conflict ? h('span', { class: 'conflict-mark', 'aria-hidden': 'true' }, '⚠ ') : null,
      r.bulk_id > 0 ? h('span', { 'aria-hidden': 'true' }, '🔗 ') : null];
  }

  bar(r, g, lanes, me) {
    const { start, end, classes, label, tip, name, conflict } = this.describe(r, me);
    const span = g.end - g.start;
    const left = Math.max(0, (start - g.start) / span) * 100;
    const right = Math.min(1, (end - g.start) / span) * 100;
    return h('button', {
      type: 'button', class: classes.join(' '),
      style: `left:${left}%;width:max(${Math.max(0, right - left)}%, 6px);--lane:${lanes.of.get(r) || 0}`,
      dataset: { reservationId: r.reservation_id, bulkId: r.bulk_id, tip },
      onclick: () => this.detail.open(r),
    }, this.marks(r, conflict), label, name);
  }

  // A reservation within one day of the week view: its times on that day
  // ("→" where it runs on from the day before or into the next day).
  chip(r, dayStart, dayEnd, me) {
    const { start, end, classes, label, tip, name, conflict } = this.describe(r, me);
    const from = start <= dayStart ? '→' : hhmm(start);
    const to = end >= dayEnd ? '→' : hhmm(end);
    return h('button', {
      type: 'button', class: `${classes.join(' ')} chip`,
      dataset: { reservationId: r.reservation_id, bulkId: r.bulk_id, tip },
      onclick: () => this.detail.open(r),
    }, h('span', { class: 'chip-time' }, `${from}–${to}`), ' ', this.marks(r, conflict), label, name);
  }

  // ---- selecting a range on the grid -------------------------------------

  selectStart(e) {
    const cell = e.target.closest('.tl-cell');
    if (!cell || e.button !== 0 || e.target.closest('.tl-bar')) return;
    const at = { row: Number(cell.dataset.row), slot: Number(cell.dataset.slot) };
    this.selection = { from: at, to: at, touch: e.pointerType === 'touch', moved: false };
    if (this.selection.touch) {
      // A touch scrolls the grid; a tap without movement books its cell.
      const end = (ev) => {
        window.removeEventListener('pointerup', end);
        const target = document.elementFromPoint(ev.clientX, ev.clientY);
        const sel = this.selection;
        this.selection = null;
        if (target && target.closest('.tl-cell') === cell && sel) this.finishSelection(sel);
      };
      window.addEventListener('pointerup', end);
      return;
    }
    e.preventDefault();
    this.paintSelection();
    const move = (ev) => {
      const target = document.elementFromPoint(ev.clientX, ev.clientY);
      const over = target && target.closest('.tl-cell');
      if (!over || !this.selection) return;
      const to = { row: Number(over.dataset.row), slot: Number(over.dataset.slot) };
      if (to.row !== this.selection.to.row || to.slot !== this.selection.to.slot) {
        this.selection.to = to;
        this.selection.moved = true;
        this.paintSelection();
      }
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const sel = this.selection;
      this.selection = null;
      this.paintSelection();
      if (sel) this.finishSelection(sel);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  paintSelection() {
    const sel = this.selection || this.keySelection;
    const rows = sel ? [Math.min(sel.from.row, sel.to.row), Math.max(sel.from.row, sel.to.row)] : [1, 0];
    const slots = sel ? [Math.min(sel.from.slot, sel.to.slot), Math.max(sel.from.slot, sel.to.slot)] : [1, 0];
    this.cells.forEach((cells, r) => cells.forEach((cell, s) => {
      cell.classList.toggle('selected', r >= rows[0] && r <= rows[1] && s >= slots[0] && s <= slots[1]);
    }));
  }

  finishSelection(sel) {
    const g = this.geometry;
    const rows = [Math.min(sel.from.row, sel.to.row), Math.max(sel.from.row, sel.to.row)];
    const slots = [Math.min(sel.from.slot, sel.to.slot), Math.max(sel.from.slot, sel.to.slot)];
    const itemIds = this.items.slice(rows[0], rows[1] + 1).map((i) => i.item_id);
    if (slots[0] === slots[1] && (this.mode === 'week' || !sel.moved)) {
      // One cell: an hour, from the cell's start (the next whole hour today
      // in the week view, else 09:00).
      let from = this.slotRange(slots[0])[0];
      if (this.mode === 'week') {
        const now = new Date();
        from = ymd(from) === ymd(now) ? new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1)
          : addMinutes(from, OFFICE_HOURS[0] * 60);
      }
      this.openBooking(itemIds, from, addMinutes(from, 60));
      return;
    }
    if (this.mode === 'week') {
      this.openBooking(itemIds, addMinutes(addDays(g.start, slots[0]), OFFICE_HOURS[0] * 60),
        addMinutes(addDays(g.start, slots[1]), OFFICE_HOURS[1] * 60));
      return;
    }
    const slotStart = (s) => addMinutes(addDays(g.start, Math.floor(s / g.slotsPerDay)), (s % g.slotsPerDay) * g.slotMinutes);
    this.openBooking(itemIds, slotStart(slots[0]), slotStart(slots[1] + 1));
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

function untilText(end, now) {
  return ymd(end) === ymd(now) ? hhmm(end) : formatDateTime(end, lang());
}

function dayClass(day) {
  const d = day.getDay();
  return d === 0 ? 'sun' : d === 6 ? 'sat' : 'weekday';
}

// "sh" marks a public holiday; other types are shown as they stand.
function specialLabel(type) {
  if (type === 'sh') return t('cal.holiday');
  return type || t('cal.special');
}

// Gives overlapping bars of one row different lanes.
function layoutLanes(rows) {
  const sorted = [...rows].sort((a, b) => new Date(a.start_datetime) - new Date(b.start_datetime));
  const laneEnds = [];
  const of = new Map();
  for (const r of sorted) {
    const start = new Date(r.start_datetime);
    let lane = laneEnds.findIndex((end) => end <= start);
    if (lane < 0) lane = laneEnds.length;
    laneEnds[lane] = new Date(r.end_datetime);
    of.set(r, lane);
  }
  return { count: laneEnds.length, of };
}

// Fields shared by the booking and the change dialog.
function timeFields(prefix) {
  const start = h('input', { type: 'datetime-local', id: `${prefix}-start`, required: true, step: 60 });
  const end = h('input', { type: 'datetime-local', id: `${prefix}-end`, required: true, step: 60 });
  const desc = h('textarea', { id: `${prefix}-desc`, rows: 2, maxlength: 1000 });
  return { start, end, desc };
}

function readRange(fields) {
  const start = fromLocalInput(fields.start.value);
  const end = fromLocalInput(fields.end.value);
  if (!start || !end) return { error: t('res.needTimes') };
  if (end <= start) return { error: t('res.endBeforeStart') };
  return { start, end };
}

// Why a range cannot be booked on table, or null: it must not lie in the
// past (a start earlier today is allowed while the range has not ended) and
// must end within the table's "days ahead" when it has one.
export function rangeProblem(table, start, end, now = new Date()) {
  if (end <= now || start < startOfDay(now)) return t('res.inPast');
  const days = table && Number(table.duration_days);
  if (days > 0) {
    const limit = addDays(startOfDay(now), days + 1);
    if (end > limit) return t('res.tooFar', { n: days, date: formatDay(addDays(limit, -1), lang(), { year: 'numeric', month: 'long', day: 'numeric' }) });
  }
  return null;
}

// The warning shown before a booking or change over other reservations,
// with its own, secondary button that goes ahead anyway (none where the
// server refuses overlaps).
function overlapWarning(view, found, anywayLabel, onAnyway) {
  const anyway = view.rejectOverlaps ? null : h('button', { type: 'button', class: 'anyway', onclick: () => busy(anyway, onAnyway) }, anywayLabel);
  return h('div', { class: 'alert alert-warning', role: 'alert' },
    h('strong', {}, h('span', { 'aria-hidden': 'true' }, '⚠ '), t('res.overlapTitle')),
    h('ul', {}, found.map((r) => h('li', {}, view.overlapText(r)))),
    h('p', { class: 'alert-hint' }, view.rejectOverlaps ? `${t('ovl.refusedRule')} ${t('ovl.changeHint')}` : t('res.overlapHint')), anyway);
}

// Moves the focus into an opened dialog onto its heading, so a phone does
// not open its keyboard and a screen reader starts at the top.
function focusHeading(dialog) {
  const heading = dialog.querySelector('h3');
  heading.tabIndex = -1;
  heading.focus();
}

class BookingDialog {
  constructor(view) {
    this.view = view;
    this.fields = timeFields('book');
    this.itemsBox = h('fieldset', { class: 'items-box' });
    this.who = h('p', { class: 'who' });
    this.warn = h('div', { class: 'warnings' });
    this.messages = h('div', { class: 'dialog-messages' });
    this.submit = h('button', { type: 'submit', class: 'primary' }, t('res.book'));
    this.repeat = new RepeatPanel({
      range: () => { const r = readRange(this.fields); return r.error ? null : r; },
      itemIds: () => this.itemIds(), table: () => view.table, itemName: (id) => view.itemName(id),
    }, 'book');
    this.form = h('form', { onsubmit: (e) => { e.preventDefault(); busy(this.submit, () => this.save(false)); },
      oninput: (e) => this.unconfirm(e), onchange: (e) => this.unconfirm(e) },
    h('h3', {}, t('res.newTitle')),
    this.who,
    this.itemsBox,
    h('div', { class: 'row2' },
      h('label', { for: 'book-start' }, t('res.start'), this.fields.start),
      h('label', { for: 'book-end' }, t('res.end'), this.fields.end)),
    this.repeat.el,
    h('label', { for: 'book-desc' }, t('res.desc'), this.fields.desc),
    this.warn, this.messages,
    h('div', { class: 'dialog-buttons' }, this.submit,
      h('button', { type: 'button', onclick: () => this.dialog.close() }, t('close'))));
    this.dialog = h('dialog', { id: 'booking', class: 'dialog', 'aria-labelledby': 'booking-title' }, this.form);
    this.form.querySelector('h3').id = 'booking-title';
  }

  open(itemIds, start, end) {
    const view = this.view;
    const user = view.ctx.identity.user;
    clear(this.who).append(user ? t('res.bookingAs', { name: displayName(user) }) : h('strong', { class: 'warn-text' }, t('res.signInFirst')));
    // A reopened dialog keeps what was typed unless a new range was chosen.
    const fresh = !this.dialog.dataset.table || this.dialog.dataset.table !== String(view.tableId) || itemIds.length;
    if (fresh) {
      clear(this.itemsBox).append(h('legend', {}, t('res.items')));
      for (const item of view.items) {
        this.itemsBox.append(h('label', { class: 'check' },
          h('input', { type: 'checkbox', name: 'item', value: item.item_id, checked: itemIds.includes(item.item_id) }),
          item.item_name));
      }
      this.fields.start.value = toLocalInput(start);
      this.fields.end.value = toLocalInput(end);
      this.dialog.dataset.table = String(view.tableId);
      this.repeat.reset();
    }
    this.unconfirm();
    clear(this.messages);
    if (!this.dialog.open) this.dialog.showModal();
    focusHeading(this.dialog);
  }

  unconfirm(event) {
    clear(this.warn);
    this.repeat.changed(event);
  }

  itemIds() {
    return [...this.itemsBox.querySelectorAll('input[name=item]:checked')].map((c) => Number(c.value));
  }

  refuse(text, field) {
    showNotice(this.messages, text, 'warning');
    if (field) field.focus();
  }

  async save(anyway) {
    const view = this.view;
    clear(this.messages);
    const user = view.ctx.identity.user;
    if (!user) return this.refuse(t('res.signInFirst'));
    const itemIds = this.itemIds();
    if (!itemIds.length) return this.refuse(t('res.chooseItem'), this.itemsBox.querySelector('input'));
    const range = readRange(this.fields);
    if (range.error) return this.refuse(range.error, this.fields.start);
    const problem = rangeProblem(view.table, range.start, range.end);
    if (problem) return this.refuse(problem, this.fields.start);
    // A repeat books every date left in its list, all in one request.
    const dates = this.repeat.chosen(range);
    if (!dates.length) return this.refuse(t('rep.noDates'), this.repeat.freq);
    try {
      if (!anyway) {
        const found = await view.overlaps(itemIds, dates);
        if (found.length) {
          clear(this.warn).append(overlapWarning(view, found, t('res.bookAnyway'), () => this.save(true)));
          return undefined;
        }
      }
      await post(`/v0/reservations${query({ table_id: view.tableId })}`, {
        reservations: dates.map((o) => ({
          item_ids: itemIds, user_id: user.user_id, start_datetime: iso(o.start), end_datetime: iso(o.end),
          reservation_desc: this.fields.desc.value,
        })),
      });
    } catch (error) {
      showWriteProblem(this.messages, error, t('res.bookFailed'), view.rejectOverlaps);
      return undefined;
    }
    this.fields.desc.value = '';
    delete this.dialog.dataset.table;
    clear(this.warn);
    this.dialog.close();
    showNotice(view.area, dates.length > 1 ? t('rep.booked', { n: dates.length }) : t('res.booked'));
    await view.reload();
    return undefined;
  }
}

class DetailDialog {
  constructor(view) {
    this.view = view;
    this.fields = timeFields('edit');
    this.title = h('h3', { id: 'detail-title' });
    this.owner = h('div', { class: 'who' });
    this.itemsBox = h('fieldset', { class: 'items-box' });
    this.warn = h('div', { class: 'warnings' });
    this.messages = h('div', { class: 'dialog-messages' });
    this.submit = h('button', { type: 'submit', class: 'primary' }, t('res.saveChange'));
    this.cancelButton = confirmButton(t('res.cancelReservation'), t('res.reallyCancel'), () => this.cancel(), { class: 'danger' });
    this.series = new SeriesCancel({
      tableId: () => this.view.tableId,
      rows: (start) => seriesRows(this.view.tableId, start),
      single: this.cancelButton,
      cancelOne: () => this.cancel(),
      messages: this.messages,
      done: async (n) => {
        this.dialog.close();
        showNotice(this.view.area, t('rep.cancelledN', { n }));
        await this.view.reload();
      },
      failed: () => this.view.reload(),
    });
    this.form = h('form', { onsubmit: (e) => { e.preventDefault(); busy(this.submit, () => this.save(false)); },
      oninput: () => this.unconfirm(), onchange: () => this.unconfirm() },
    this.title, this.owner, this.itemsBox,
    h('div', { class: 'row2' },
      h('label', { for: 'edit-start' }, t('res.start'), this.fields.start),
      h('label', { for: 'edit-end' }, t('res.end'), this.fields.end)),
    h('label', { for: 'edit-desc' }, t('res.desc'), this.fields.desc),
    this.series.note, this.warn, this.messages,
    h('div', { class: 'dialog-buttons' }, this.submit, this.cancelButton, this.series.box,
      h('button', { type: 'button', onclick: () => this.dialog.close() }, t('close'))));
    this.dialog = h('dialog', { id: 'reservation', class: 'dialog', 'aria-labelledby': 'detail-title' }, this.form);
  }

  open(r) {
    const view = this.view;
    const me = view.ctx.identity.user;
    // A bulk is changed and cancelled as a whole: gather all of its rows.
    this.rows = r.bulk_id > 0
      ? view.rows.filter((o) => o.bulk_id === r.bulk_id).sort((a, b) => a.reservation_id - b.reservation_id)
      : [r];
    this.title.textContent = r.bulk_id > 0 ? t('res.bulkTitle', { n: this.rows.length }) : t('res.detailTitle');
    // Whose it is comes first; someone else's reservation says so plainly.
    const mine = me && r.user_id === me.user_id;
    clear(this.owner).append(h('p', { class: 'owner' }, mine ? t('res.ownerYou') : t('res.owner', { name: r.user_name })));
    if (!mine) this.owner.append(h('p', { class: 'alert alert-warning' }, t('res.notYours', { name: r.user_name })));
    this.owner.append(historyLine(r.reservation_id));
    clear(this.itemsBox).append(h('legend', {}, t('res.items')));
    this.rows.forEach((row, k) => {
      const select = h('select', { name: 'item', 'aria-label': t('res.itemN', { n: k + 1 }) },
        view.items.map((i) => h('option', { value: i.item_id }, i.item_name)));
      if (!view.items.some((i) => i.item_id === row.item_id)) select.append(h('option', { value: row.item_id }, `#${row.item_id}`));
      select.value = String(row.item_id);
      this.itemsBox.append(h('label', { class: 'item-select' }, select));
    });
    this.fields.start.value = toLocalInput(new Date(r.start_datetime));
    this.fields.end.value = toLocalInput(new Date(r.end_datetime));
    this.fields.desc.value = r.reservation_desc || '';
    this.unconfirm();
    clear(this.messages);
    this.series.open(r);
    this.dialog.showModal();
    focusHeading(this.dialog);
  }

  unconfirm() {
    clear(this.warn);
  }

  async save(anyway) {
    const view = this.view;
    clear(this.messages);
    const range = readRange(this.fields);
    if (range.error) {
      showNotice(this.messages, range.error, 'warning');
      this.fields.start.focus();
      return;
    }
    const first = this.rows[0];
    // A running reservation may keep its start; a changed range must be
    // bookable as a new one would be.
    const startMoved = iso(range.start) !== iso(new Date(first.start_datetime));
    const endMoved = iso(range.end) !== iso(new Date(first.end_datetime));
    const problem = startMoved || endMoved
      ? rangeProblem(view.table, startMoved ? range.start : new Date(Math.max(range.start, startOfDay(new Date()))), range.end)
      : null;
    if (problem) {
      showNotice(this.messages, problem, 'warning');
      this.fields.start.focus();
      return;
    }
    const itemIds = [...this.itemsBox.querySelectorAll('select')].map((s) => Number(s.value));
    try {
      if (!anyway) {
        const own = new Set(this.rows.map((row) => row.reservation_id));
        const found = await view.overlaps(itemIds, [range], own);
        if (found.length) {
          clear(this.warn).append(overlapWarning(view, found, t('res.saveAnyway'), () => this.save(true)));
          return;
        }
      }
      await put(`/v0/reservations${query({ table_id: view.tableId })}`, {
        reservations: [{
          reservation_id: first.reservation_id, item_ids: itemIds, user_id: first.user_id,
          start_datetime: iso(range.start), end_datetime: iso(range.end), reservation_desc: this.fields.desc.value,
        }],
      });
    } catch (error) {
      showWriteProblem(this.messages, error, t('res.changeFailed'), view.rejectOverlaps);
      return;
    }
    this.dialog.close();
    showNotice(view.area, t('res.changed'));
    await view.reload();
  }

  async cancel() {
    const view = this.view;
    clear(this.messages);
    try {
      await del(`/v0/reservations${query({ table_id: view.tableId, reservation_id: this.rows[0].reservation_id })}`);
    } catch (error) {
      showProblem(this.messages, error, t('res.cancelFailed'));
      return;
    }
    this.dialog.close();
    showNotice(view.area, t('res.cancelled'));
    await view.reload();
  }
}
