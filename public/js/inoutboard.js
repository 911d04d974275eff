// The in/out board: the boards in order with their users, one click to clock
// in or out, whereabouts and a short note for the signed-in user, and the
// boards of the co-hosts through the relay. The page asks again on its own
// with If-None-Match, so an unchanged board costs a 304.
import { put, query, ConditionalReader } from './api.js';
import { h, clear, showProblem, busy } from './dom.js';
import { t } from './i18n.js';
import { displayName } from './identity.js';
import { attendanceMonthButton } from './attendanceMonth.js';
import { hhmm } from './dates.js';
import { sinceText, runningBookings } from './boardDay.js';

export const CLOCKED_OUT = 0;
export const CLOCKED_IN = 1;

export function mountInoutboard(container, ctx) {
  const view = new InoutboardView(container, ctx);
  view.start();
  return { unmount: () => view.stop() };
}

class InoutboardView {
  constructor(container, ctx) {
    this.ctx = ctx;
    this.reader = new ConditionalReader();
    this.boards = [];
    this.attendance = [];
    this.whereabouts = [];
    this.coHosts = [];
    this.remote = new Map(); // host_id -> {boards, attendance, error}
    // What the signed-in user has typed or chosen and not yet saved.
    this.draft = {};
    this.area = h('div', { class: 'area-messages' });
    this.updated = h('span', { class: 'updated', 'aria-live': 'off' });
    this.refreshButton = h('button', { type: 'button', onclick: () => busy(this.refreshButton, () => this.refresh()) },
      t('iob.refresh'));
    this.notice = h('div', { class: 'iob-notice' });
    this.mine = h('div', { class: 'my-status' });
    this.local = h('div', { class: 'boards' });
    this.cohostArea = h('div', { class: 'boards cohosts' });
    container.append(h('section', { class: 'inoutboard', 'aria-labelledby': 'iob-title' },
      h('h2', { id: 'iob-title', class: 'visually-hidden' }, t('tab.inoutboard')),
      h('div', { class: 'toolbar' }, this.updated, this.refreshButton),
      this.area, this.notice, this.mine, this.local, this.cohostArea));
  }

  async start() {
    // A new person signed in: their bookings are read again with the rest.
    this.unsubscribe = this.ctx.identity.onChange(() => { this.render(); this.refresh(); });
    await this.refresh();
    this.timer = setInterval(() => this.refresh(), this.ctx.refreshSeconds * 1000);
  }

  stop() {
    clearInterval(this.timer);
    if (this.unsubscribe) this.unsubscribe();
  }

  // The configured marks of the two states; a mark that also begins a
  // whereabouts text (the stock "🚫" of "Out" and of "🚫 休み") gives way to
  // one of the page's own, so a state never reads as a place.
  mark(configured, own) {
    const m = (configured || '').trim();
    if (m && this.whereabouts.some((w) => String(w.whereabouts).startsWith(m))) return own;
    return m;
  }

  get prefixIn() {
    return this.mark(this.ctx.config['clock-in prefix'], '🟢');
  }

  get prefixOut() {
    return this.mark(this.ctx.config['clock-out prefix'], '⚪');
  }

  // Reads everything again; a call during a running refresh makes it run
  // once more, so a change just saved is always shown.
  async refresh() {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        const changed = await this.load();
        this.updated.textContent = t('iob.updated', { time: hhmm(new Date()) });
        this.updated.dataset.refreshes = String(Number(this.updated.dataset.refreshes || 0) + 1);
        if (changed || !this.rendered) this.render();
      } while (this.again);
    })();
    try {
      await this.running;
    } finally {
      this.running = null;
    }
  }

  // Returns whether anything shown has changed.
  async load() {
    let changed = false;
    const local = await Promise.allSettled([
      this.reader.read('/v0/inoutboards'), this.reader.read('/v0/attendance'), this.reader.read('/v0/whereabouts')]);
    const failed = local.find((r) => r.status === 'rejected');
    if (failed) showProblem(this.area, failed.reason, t('iob.loadFailed'));
    else if (this.loadError) clear(this.area);
    this.loadError = Boolean(failed);
    const [boards, attendance, whereabouts] = local;
    if (boards.status === 'fulfilled') {
      changed ||= boards.value.changed;
      this.boards = (boards.value.data && boards.value.data.inoutboards) || [];
    }
    if (attendance.status === 'fulfilled') {
      changed ||= attendance.value.changed;
      this.attendance = (attendance.value.data && attendance.value.data.attendance) || [];
    }
    if (whereabouts.status === 'fulfilled') {
      changed ||= whereabouts.value.changed;
      this.whereabouts = (whereabouts.value.data && whereabouts.value.data.whereabouts) || [];
    }
    changed = (await this.loadCoHosts()) || changed;
    changed = (await this.loadBookings()) || changed;
    return changed;
  }

  // The signed-in person's bookings running now, offered as their note.
  async loadBookings() {
    const me = this.ctx.identity.user;
    const before = JSON.stringify(this.bookings || []);
    try {
      this.bookings = me ? await runningBookings(this.reader, me.user_id) : [];
    } catch {
      this.bookings = [];
    }
    return JSON.stringify(this.bookings) !== before;
  }

  async loadCoHosts() {
    let changed = false;
    try {
      const answer = await this.reader.read('/v0/co_hosts');
      changed ||= answer.changed;
      this.coHosts = (answer.data && answer.data.co_hosts) || [];
      this.coHostError = null;
    } catch (error) {
      // A server without the co-host list (404) simply has no co-hosts.
      changed ||= this.coHosts.length > 0 || (error.status !== 404) !== Boolean(this.coHostError);
      this.coHosts = [];
      this.coHostError = error.status === 404 ? null : error;
    }
    await Promise.all(this.coHosts.map(async (host) => {
      const before = JSON.stringify(this.remote.get(host.host_id) || null);
      const id = { host_id: host.host_id };
      const entry = { boards: [], attendance: [], error: null };
      try {
        const [boards, attendance] = await Promise.all([
          this.reader.read(`/v0/co_hosts/inoutboards${query(id)}`),
          this.reader.read(`/v0/co_hosts/attendance${query(id)}`)]);
        entry.boards = (boards.data && boards.data.inoutboards) || [];
        entry.attendance = (attendance.data && attendance.data.attendance) || [];
      } catch (error) {
        entry.error = error;
        const last = this.remote.get(host.host_id);
        // Since when the co-host has not answered: the first failure in a row.
        entry.since = last && last.error && last.since ? last.since : new Date().toISOString();
        if (last) {
          entry.boards = last.boards;
          entry.attendance = last.attendance;
        }
      }
      this.remote.set(host.host_id, entry);
      if (JSON.stringify(entry) !== before) changed = true;
    }));
    return changed;
  }

  render() {
    this.rendered = true;
    const me = this.ctx.identity.user;
    // Keep the focus and what is being typed across the redraw.
    const active = document.activeElement;
    const focusKey = active && active.dataset ? active.dataset.focusKey : null;

    clear(this.notice);
    if (me && !this.attendance.some((a) => a.user_id === me.user_id)) {
      this.notice.append(h('p', { class: 'hint' }, t('iob.notOnBoard')));
    } else if (!me) {
      this.notice.append(h('p', { class: 'hint' }, t('iob.signInToChange')));
    }
    // The signed-in person's own row comes first, where it can be changed;
    // their board shows it as everyone sees it.
    clear(this.mine);
    const own = me && this.attendance.find((a) => a.user_id === me.user_id);
    if (own) {
      this.mine.append(h('section', { class: 'board mine-board', 'aria-labelledby': 'mine-title' },
        h('h3', { id: 'mine-title' }, t('iob.yourStatus')), h('ul', { class: 'members' }, this.member(own, true))));
    }
    clear(this.local);
    if (!this.boards.length) this.local.append(h('p', { class: 'empty' }, t('iob.noBoards')));
    for (const board of this.boards) {
      const rows = this.attendance.filter((a) => a.board_id === board.board_id);
      this.local.append(this.boardSection(board.board_name, rows, { boardId: board.board_id, me }));
    }

    clear(this.cohostArea);
    if (this.coHostError) showProblem(this.cohostArea, this.coHostError, t('iob.coHostsFailed'));
    for (const host of this.coHosts) this.cohostArea.append(this.coHostSection(host));

    if (focusKey) {
      const again = this.mine.querySelector(`[data-focus-key="${focusKey}"]`);
      if (again) again.focus();
    }
  }

  boardSection(name, rows, { boardId, me, host }) {
    const list = h('ul', { class: 'members' });
    for (const row of rows) {
      list.append(this.member(row, false, me && !host && row.user_id === me.user_id));
      if (!host) list.lastChild.append(attendanceMonthButton(row, displayName(row)));
    }
    if (!rows.length) list.append(h('li', { class: 'member empty' }, t('iob.nobody')));
    return h('section', { class: `board${host ? ' remote' : ''}`, dataset: { boardId: boardId ?? '' } },
      h('h3', {}, name, host ? h('span', { class: 'badge cohost-badge' }, host) : null), list);
  }

  // One person's row; mine makes it the changeable one of the signed-in
  // person, self marks their row on a board.
  member(row, mine, self = false) {
    const isIn = row.clock_status !== CLOCKED_OUT;
    const state = h('span', { class: `status ${isIn ? 'in' : 'out'}` },
      h('span', { class: 'mark', 'aria-hidden': 'true' }, isIn ? this.prefixIn : this.prefixOut), ' ',
      isIn ? t('iob.in') : t('iob.out'));
    const since = h('span', { class: 'since' }, sinceText(row));
    const classes = `member ${isIn ? 'in' : 'out'}${mine ? ' mine' : ''}${self ? ' self' : ''}`;
    const name = h('span', { class: 'name' }, displayName(row),
      row.user_ruby ? h('small', { class: 'ruby' }, row.user_ruby) : null);
    if (!mine) {
      return h('li', { class: classes, dataset: { userId: row.user_id } },
        h('span', { class: 'state-cell' }, state, since), name,
        h('span', { class: 'where' }, row.whereabouts || ''),
        h('span', { class: 'note' }, row.description || ''));
    }
    const draft = this.draft;
    // The action is the button; the state stands beside it.
    const clock = h('button', {
      type: 'button', class: `clock ${isIn ? 'in' : 'out'}`, dataset: { focusKey: 'clock' },
      onclick: () => busy(clock, () => this.save(row, { clock_status: isIn ? CLOCKED_OUT : CLOCKED_IN }, false)),
    }, isIn ? t('iob.clockOut') : t('iob.clockIn'));
    const dirty = () => {
      const changed = (draft.whereabouts !== undefined && draft.whereabouts !== (row.whereabouts || ''))
        || (draft.description !== undefined && draft.description !== (row.description || ''));
      form.classList.toggle('dirty', changed);
      unsaved.hidden = !changed;
    };
    const where = h('select', { class: 'where', name: 'where', 'aria-label': t('iob.whereabouts'), dataset: { focusKey: 'where' },
      onchange: () => { draft.whereabouts = where.value; dirty(); } }, this.whereOptions(row.whereabouts));
    where.value = draft.whereabouts ?? (row.whereabouts || '');
    const note = h('input', { class: 'note', type: 'text', maxlength: 200, 'aria-label': t('iob.note'),
      placeholder: t('iob.notePlaceholder'), value: draft.description ?? (row.description || ''),
      dataset: { focusKey: 'note' }, oninput: () => { draft.description = note.value; dirty(); } });
    const saveButton = h('button', { type: 'submit', dataset: { focusKey: 'save' } }, t('save'));
    const unsaved = h('span', { class: 'unsaved', hidden: true }, t('reg.unsaved'));
    const form = h('form', { class: 'note-form', onsubmit: (e) => { e.preventDefault(); busy(saveButton, () => this.save(row, {}, true)); } },
      where, note, saveButton, unsaved);
    const offers = (this.bookings || []).filter((b) => b.text !== (row.description || '')).map((b) => {
      const offer = h('button', { type: 'button', class: 'link booking-note', title: t('day.useBookingLabel', { text: b.text }),
        onclick: () => busy(offer, () => this.save(row, { description: b.text }, false)) }, t('day.useBooking', { text: b.text }));
      return offer;
    });
    dirty();
    return h('li', { class: classes, dataset: { userId: row.user_id } },
      h('span', { class: 'clock-line' }, state, since, clock), name, form, offers.length ? h('span', { class: 'booking-notes' }, offers) : null);
  }

  // The whereabouts list grouped by optGroup; the current text stays
  // selectable even when the list no longer holds it.
  whereOptions(current) {
    const groups = new Map();
    for (const w of this.whereabouts) {
      if (!groups.has(w.optGroup)) groups.set(w.optGroup, []);
      groups.get(w.optGroup).push(w);
    }
    const options = [h('option', { value: '' }, t('iob.noWhereabouts'))];
    if (current && !this.whereabouts.some((w) => w.whereabouts === current)) {
      options.push(h('option', { value: current }, current));
    }
    const single = groups.size <= 1;
    for (const [group, entries] of groups) {
      const opts = entries.map((w) => h('option', { value: w.whereabouts }, w.whereabouts));
      options.push(single ? opts : h('optgroup', { label: t('iob.group', { n: group }) }, opts));
    }
    return options;
  }

  // Sends the user's clock status, whereabouts and note together: the server
  // rewrites all three.
  // withDraft sends what was typed and chosen; without it (clocking in or
  // out) the stored whereabouts and note go unchanged and the draft stays.
  async save(row, change, withDraft) {
    const draft = withDraft ? this.draft : {};
    const body = {
      user_id: row.user_id,
      clock_status: change.clock_status ?? row.clock_status,
      whereabouts: draft.whereabouts ?? (row.whereabouts || ''),
      description: change.description ?? draft.description ?? (row.description || ''),
    };
    try {
      await put('/v0/attendance', { attendance: [body] });
    } catch (error) {
      showProblem(this.area, error, t('iob.saveFailed'));
      return;
    }
    if (withDraft) this.draft = {};
    clear(this.area);
    await this.refresh();
  }

  coHostSection(host) {
    const entry = this.remote.get(host.host_id) || { boards: [], attendance: [], error: null };
    const unreachable = entry.error && (entry.error.status === 502 || entry.error.status === 504);
    // What an unreachable co-host showed last stays, greyed.
    const section = h('section', { class: `cohost${unreachable ? ' stale' : ''}`, dataset: { hostId: host.host_id } });
    section.append(h('h3', { class: 'cohost-title' }, host.host_name,
      unreachable ? h('span', { class: 'badge unreachable' }, t('iob.unreachableSince', { time: hhmm(new Date(entry.since)) })) : null));
    if (unreachable) {
      section.append(h('p', { class: 'hint' }, t(entry.boards.length ? 'iob.unreachableLast' : 'iob.unreachableNone', { name: host.host_name })));
    } else if (entry.error) {
      const area = h('div', {});
      showProblem(area, entry.error, unreachable ? t('iob.unreachableDetail', { name: host.host_name }) : t('iob.coHostFailed', { name: host.host_name }));
      section.append(area);
    }
    for (const board of entry.boards) {
      const rows = entry.attendance.filter((a) => a.board_id === board.board_id);
      section.append(this.boardSection(board.board_name, rows, { host: host.host_name }));
    }
    return section;
  }
}
