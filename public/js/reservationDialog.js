// The reservation dialogs: booking a new reservation (with its repeat) and
// changing or cancelling one, a bulk as a whole; the checks they share on a
// range and the warning before a booking over others.
import { post, put, del, query } from './api.js';
import { h, clear, showProblem, showNotice, busy, confirmButton } from './dom.js';
import { t, lang } from './i18n.js';
import { displayName } from './identity.js';
import { startOfDay, addDays, toLocalInput, fromLocalInput, iso, formatDay } from './dates.js';
import { historyLine } from './historyLine.js';
import { RepeatPanel, SeriesCancel, seriesRows } from './repeat.js';
import { showWriteProblem } from './refusal.js';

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

export class BookingDialog {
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

export class DetailDialog {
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
