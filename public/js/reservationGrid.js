// The reservation grid as it is drawn: the day view's hours and the week
// view's days, a row an item with its bookings as bars (day) or chips
// (week), the tip beside a booking, who has an item now, and the day as it
// prints. Its methods are the reservation view's (this is the view).
import { h, clear } from './dom.js';
import { t, lang } from './i18n.js';
import { startOfDay, addDays, addMinutes, ymd, hhmm, formatDay, formatDateTime } from './dates.js';

// The day view places reservations by time on half-hour columns; the week
// view has a column a day holding each day's reservations with their times.
// A range of several days selected in the week view books office hours of
// the chosen days; a single cell, in either view, proposes one hour.
export const MODES = {
  day: { days: 1, slotMinutes: 30, labelEvery: 2 },
  week: { days: 7, slotMinutes: 24 * 60, labelEvery: 1 },
};
export const OFFICE_HOURS = [9, 18];

export const gridMethods = {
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
  },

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
  },

  // [start, end) of a slot of the shown range.
  slotRange(s) {
    const g = this.geometry;
    const from = addMinutes(addDays(g.start, Math.floor(s / g.slotsPerDay)), (s % g.slotsPerDay) * g.slotMinutes);
    return [from, this.mode === 'day' ? addMinutes(from, g.slotMinutes) : addDays(from, 1)];
  },

  homeCell() {
    const g = this.geometry;
    const now = new Date();
    const inRange = now >= g.start && now < g.end;
    if (this.mode === 'week') return { row: 0, slot: inRange ? Math.floor((startOfDay(now) - g.start) / 86400000) : 0 };
    const hour = inRange ? now.getHours() : OFFICE_HOURS[0];
    return { row: 0, slot: Math.min(g.slots - 1, (hour * 60) / g.slotMinutes) };
  },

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
  },

  hideTip() {
    if (this.tip) this.tip.hidden = true;
  },

  nowLine(item) {
    const last = this.lastUses.get(item.item_id);
    const now = new Date();
    if (last && new Date(last.start_datetime) <= now && new Date(last.end_datetime) > now) {
      return h('small', { class: 'now busy', dataset: { testid: 'now' } },
        t('res.nowInUse', { name: last.user_name, until: untilText(new Date(last.end_datetime), now) }));
    }
    return h('small', { class: 'now free', dataset: { testid: 'now' } }, t('res.nowFree'));
  },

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
  },

  marks(r, conflict) {
    return [conflict ? h('span', { class: 'conflict-mark', 'aria-hidden': 'true' }, '⚠ ') : null,
      r.bulk_id > 0 ? h('span', { 'aria-hidden': 'true' }, '🔗 ') : null];
  },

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
  },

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
  },
};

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
