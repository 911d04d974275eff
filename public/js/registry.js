// The registry pages: users, reservation tables and their items, in/out
// boards with the users placed on them, whereabouts, co-hosts, the special
// days of the calendar and the configuration values.
import { get, post, put, del, query } from './api.js';
import { h, clear, showProblem, showNotice, busy, confirmButton } from './dom.js';
import { applyTranslations, t, explain } from './i18n.js';
import { loadConfig, applyLook, isOn, STYLES, CONFIG_ITEMS, DEFAULTS } from './config.js';
import { ListEditor, Reorder, handleButton, showNear } from './listEditor.js';
import { displayName } from './identity.js';
import { installRegistryAuth, protectionNotice } from './registryAuth.js';
import { ymd, parseYmd, apiDate } from './dates.js';
import { usersImport, daysImport } from './csvImport.js';
import { exportButton, usersRows, tablesRows, daysRows, today } from './registryExport.js';
import { addSearch } from './registrySearch.js';
import { historySection } from './historyPage.js';
import { displayComposerSection } from './displayComposer.js';
import { reportsSection } from './reports.js';

const field = (name, extra = {}) => ({ name, label: t(`f.${name}`), ...extra });

// ---- sections ----------------------------------------------------------

function usersSection(main) {
  const editor = new ListEditor({
    title: t('reg.users'), key: 'users', idField: 'user_id', disable: true,
    fields: [field('user_account', { required: true }), field('user_name', { required: true }), field('user_prefix', { size: 'narrow' }),
      field('user_suffix', { size: 'narrow' }), field('user_ruby'), field('user_desc', { size: 'wide' }), field('user_series')],
    rowName: (row) => `${row.user_name} (${row.user_account})`,
    listUrl: '/v0/users?with_disable=1', createUrl: '/v0/users', updateUrl: '/v0/users', orderUrl: '/v0/users/order',
    deleteUrl: (id) => `/v0/users${query({ user_id: id })}`,
  });
  main.append(editor.element, usersImport((area) => exportButton(t('exp.users'), () => `kavreno-users-${today()}.csv`, usersRows, area),
    () => editor.load()));
  editor.load();
}

function tablesSection(main) {
  const itemsHolder = h('div', {});
  let selected = null;
  const tables = new ListEditor({
    title: t('reg.tables'), key: 'tables', idField: 'table_id', disable: true,
    fields: [field('table_name', { required: true }), field('table_desc', { size: 'wide' }), field('item_name', { help: t('help.item_name') }),
      field('item_bulk', { type: 'number', size: 'narrow', help: t('help.item_bulk') }),
      field('duration_days', { type: 'number', size: 'narrow', help: t('help.duration_days') }),
      field('table_custom', { type: 'number', size: 'narrow', help: t('help.table_custom') }),
      field('table_uri', { size: 'narrow', help: t('help.table_uri') })],
    listUrl: '/v0/tables?with_disable=1', createUrl: '/v0/tables', updateUrl: '/v0/tables', orderUrl: '/v0/tables/order',
    deleteUrl: (id) => `/v0/tables${query({ table_id: id })}`,
    extras: (row) => h('button', { type: 'button', dataset: { items: row.table_id }, 'aria-label': t('reg.itemsOf', { name: row.table_name }),
      onclick: () => showItems(row) }, `${t('reg.items')} ▸`),
    onLoaded: (rows) => {
      const again = selected && rows.find((r) => r.table_id === selected.table_id);
      if (again) showItems(again);
      else if (!selected && rows.length) showItems(rows[0]);
    },
  });
  function showItems(table) {
    selected = table;
    tables.o.selectedId = table.table_id;
    for (const li of tables.list.querySelectorAll('.list-row')) {
      li.classList.toggle('selected-row', Number(li.dataset.id) === table.table_id);
    }
    const id = table.table_id;
    const items = new ListEditor({
      title: t('reg.itemsOf', { name: table.table_name }), key: 'items', idField: 'item_id', disable: true,
      fields: [{ name: 'item_name', label: t('f.item_name_item'), required: true }, field('item_desc', { size: 'wide' })],
      listUrl: `/v0/items${query({ table_id: id, with_disable: 1 })}`, createUrl: `/v0/items${query({ table_id: id })}`,
      updateUrl: `/v0/items${query({ table_id: id })}`, orderUrl: '/v0/items/order',
      deleteUrl: (itemId) => `/v0/items${query({ table_id: id, item_id: itemId })}`,
    });
    clear(itemsHolder).append(items.element);
    items.load();
  }
  const exportArea = h('div', { class: 'area-messages' });
  main.append(tables.element, itemsHolder, h('div', { class: 'toolbar export-bar' },
    exportButton(t('exp.tables'), () => `kavreno-tables-${today()}.csv`, tablesRows, exportArea), exportArea));
  tables.load();
}

function boardsSection(main) {
  const membersHolder = h('div', {});
  let selected = null;
  const boards = new ListEditor({
    title: t('reg.boards'), key: 'inoutboards', idField: 'board_id', disable: true,
    fields: [field('board_name', { required: true, size: 'wide' })],
    listUrl: '/v0/inoutboards?with_disable=1', createUrl: '/v0/inoutboards', updateUrl: '/v0/inoutboards',
    orderUrl: '/v0/inoutboards/order', deleteUrl: (id) => `/v0/inoutboards${query({ board_id: id })}`,
    extras: (row) => h('button', { type: 'button', dataset: { members: row.board_id }, 'aria-label': t('reg.members', { name: row.board_name }),
      onclick: () => showMembers(row) }, `${t('reg.membersButton')} ▸`),
    onLoaded: (rows) => {
      const again = selected && rows.find((r) => r.board_id === selected.board_id);
      if (again) showMembers(again);
      else if (!selected && rows.length) showMembers(rows[0]);
    },
  });
  function showMembers(board) {
    selected = board;
    boards.o.selectedId = board.board_id;
    for (const li of boards.list.querySelectorAll('.list-row')) {
      li.classList.toggle('selected-row', Number(li.dataset.id) === board.board_id);
    }
    const members = new BoardMembers(board);
    clear(membersHolder).append(members.element);
    members.load();
  }
  main.append(boards.element, membersHolder);
  boards.load();
}

// The users placed on one board: place (or move here from another board),
// take off, and order them.
class BoardMembers {
  constructor(board) {
    this.board = board;
    this.area = h('div', { class: 'area-messages' });
    this.list = h('ul', { class: 'list', dataset: { list: 'members' } });
    this.reorder = new Reorder((ids, moved) => this.saveOrder(ids, moved));
    this.userSelect = h('select', { name: 'user', 'aria-label': t('reg.chooseUser') });
    const place = h('button', { type: 'submit', class: 'primary' }, t('reg.place'));
    this.placeArea = h('div', { class: 'area-messages add-messages' });
    this.element = h('section', { class: 'panel', dataset: { editor: 'members' } },
      h('h2', {}, t('reg.members', { name: board.board_name })), this.area,
      h('p', { class: 'hint' }, t('reg.moveHint')), this.list,
      h('form', { class: 'add-form', onsubmit: (e) => { e.preventDefault(); busy(place, () => this.place()); } },
        h('p', { class: 'add-title' }, t('reg.placeUser')),
        h('label', { class: 'field wide' }, t('reg.chooseUser'), this.userSelect), place, this.placeArea));
  }

  async load(focusId) {
    let attendance;
    let users;
    let boards;
    try {
      [attendance, users, boards] = await Promise.all([
        get('/v0/attendance?with_disable=1'), get('/v0/users'), get('/v0/inoutboards?with_disable=1')]);
    } catch (error) {
      showProblem(this.area, error, t('reg.loadFailed'));
      return;
    }
    const rows = (attendance.data.attendance || []).filter((a) => a.board_id === this.board.board_id);
    const boardName = new Map((boards.data.inoutboards || []).map((b) => [b.board_id, b.board_name]));
    const placed = new Map((attendance.data.attendance || []).map((a) => [a.user_id, a.board_id]));
    clear(this.list);
    this.reorder.reset();
    if (!rows.length) this.list.append(h('li', { class: 'empty' }, t('iob.nobody')));
    for (const row of rows) {
      const handle = handleButton(displayName(row));
      const li = h('li', { class: `list-row${row.disable ? ' is-disabled' : ''}`, dataset: { id: row.user_id } },
        handle, h('span', { class: 'name' }, displayName(row), row.disable ? ` (${t('reg.disabled')})` : ''),
        h('div', { class: 'row-actions' },
          confirmButton(t('reg.remove'), t('reg.reallyRemove'), () => this.remove(row.user_id), { class: 'danger' }, displayName(row))));
      this.reorder.attach(li, row.user_id, handle);
      this.list.append(li);
    }
    const keep = this.userSelect.value;
    clear(this.userSelect).append(h('option', { value: '' }, '—'));
    for (const u of users.data.users || []) {
      const on = placed.get(u.user_id);
      if (on === this.board.board_id) continue;
      const where = on !== undefined ? ` (${t('reg.onBoard', { name: boardName.get(on) || `#${on}` })})` : '';
      this.userSelect.append(h('option', { value: u.user_id }, `${displayName(u)} – ${u.user_account}${where}`));
    }
    if ([...this.userSelect.options].some((o) => o.value === keep)) this.userSelect.value = keep;
    if (focusId !== undefined) {
      const handle = this.list.querySelector(`[data-id="${focusId}"] .handle`);
      if (handle) handle.focus();
    }
  }

  async place() {
    const userId = Number(this.userSelect.value);
    if (!userId) {
      showNotice(this.placeArea, t('reg.chooseUser'), 'warning');
      this.userSelect.focus();
      return;
    }
    try {
      await post('/v0/attendance', { attendance: [{ user_id: userId, board_id: this.board.board_id }] });
    } catch (error) {
      showNear(this.placeArea, error, t('reg.addFailed'), 'add', 'attendance');
      return;
    }
    clear(this.placeArea);
    this.userSelect.value = '';
    showNotice(this.area, t('reg.placed'));
    await this.load();
  }

  async remove(userId) {
    try {
      await del(`/v0/attendance${query({ user_id: userId })}`);
    } catch (error) {
      showProblem(this.area, error, t('reg.deleteFailed'));
      return;
    }
    showNotice(this.area, t('reg.removed'));
    await this.load();
  }

  async saveOrder(ids, moved) {
    try {
      await put('/v0/attendance/order', { attendance: ids });
      showNotice(this.area, t('reg.ordered'));
    } catch (error) {
      showProblem(this.area, error, t('reg.orderFailed'));
    }
    await this.load(moved);
  }
}

function whereaboutsSection(main) {
  const editor = new ListEditor({
    title: t('reg.whereabouts'), key: 'whereabouts', idField: 'whereabouts_id', disable: true,
    fields: [field('whereabouts', { required: true, size: 'wide' }), field('optGroup', { type: 'number', size: 'narrow', default: 0 })],
    listUrl: '/v0/whereabouts?with_disable=1', createUrl: '/v0/whereabouts', updateUrl: '/v0/whereabouts',
    orderUrl: '/v0/whereabouts/order', deleteUrl: (id) => `/v0/whereabouts${query({ whereabouts_id: id })}`,
  });
  main.append(editor.element);
  editor.load();
}

function coHostsSection(main) {
  const editor = new ListEditor({
    title: t('reg.cohosts'), key: 'co_hosts', idField: 'host_id', disable: false,
    fields: [field('host_name', { required: true }), field('host_host', { required: true, size: 'wide' }),
      field('host_port', { type: 'number', required: true, size: 'narrow' })],
    listUrl: '/v0/co_hosts?with_url=1', createUrl: '/v0/co_hosts', updateUrl: '/v0/co_hosts', orderUrl: '/v0/co_hosts/order',
    deleteUrl: (id) => `/v0/co_hosts${query({ host_id: id })}`,
  });
  main.append(editor.element);
  editor.load();
}

function calendarSection(main) {
  const now = new Date();
  const from = h('input', { type: 'date', id: 'cal-from', value: ymd(new Date(now.getFullYear(), now.getMonth(), 1)) });
  const to = h('input', { type: 'date', id: 'cal-to', value: ymd(new Date(now.getFullYear(), now.getMonth() + 1, 0)) });
  const area = h('div', { class: 'area-messages' });
  const list = h('div', { class: 'cal-list', dataset: { list: 'calendar' } });
  const show = h('button', { type: 'submit' }, t('reg.calLoad'));
  const save = h('button', { type: 'button', class: 'primary', onclick: () => busy(save, saveRange) }, t('reg.calSave'));
  let loaded = null; // the range the list shows

  // The day types as words; a type these pages do not know stays as it is.
  const KNOWN = [['sh', t('cal.holiday')], ['', t('cal.none')]];
  function typeSelect(type) {
    const options = KNOWN.map(([value, label]) => h('option', { value }, label));
    if (!KNOWN.some(([value]) => value === type)) options.push(h('option', { value: type }, type));
    return h('select', { name: 'type', value: type }, options);
  }

  function dayRow(date = '', type = '') {
    const dateInput = h('input', { type: 'date', name: 'date', value: date, onchange: () => widenFor(dateInput.value) });
    const row = h('div', { class: 'cal-row' },
      h('label', { class: 'field' }, t('reg.calDate'), dateInput),
      h('label', { class: 'field' }, t('reg.calType'), typeSelect(type)),
      h('button', { type: 'button', class: 'danger', 'aria-label': `${t('delete')} – ${date || t('reg.calDate')}`,
        onclick: () => row.remove() }, '✕'));
    return row;
  }

  function listedDates() {
    return new Set([...list.querySelectorAll('[name=date]')].map((i) => i.value));
  }

  // A date outside the shown range widens it: the special days of the added
  // stretch are read and listed too, so that saving replaces only what the
  // list shows.
  async function widenFor(date) {
    if (!loaded || !parseYmd(date) || (date >= loaded.from && date <= loaded.to)) return;
    const wider = { from: date < loaded.from ? date : loaded.from, to: date > loaded.to ? date : loaded.to };
    try {
      const answer = await get(`/v0/calendar${query({ start_date: apiDate(wider.from), end_date: apiDate(wider.to) })}`);
      const listed = listedDates();
      for (const day of answer.data.calendar || []) {
        if ((day.date < loaded.from || day.date > loaded.to) && !listed.has(day.date)) list.append(dayRow(day.date, day.type));
      }
    } catch (error) {
      showProblem(area, error, t('reg.loadFailed'));
      return;
    }
    loaded = wider;
    from.value = wider.from;
    to.value = wider.to;
    showNotice(area, t('reg.calWidened', { from: wider.from, to: wider.to, date }));
  }

  async function loadRange() {
    const start = parseYmd(from.value);
    const end = parseYmd(to.value);
    if (!start || !end || end < start) {
      showNotice(area, t('reg.calBadRange'), 'warning');
      return;
    }
    try {
      const answer = await get(`/v0/calendar${query({ start_date: apiDate(from.value), end_date: apiDate(to.value) })}`);
      clear(list);
      for (const day of answer.data.calendar || []) list.append(dayRow(day.date, day.type));
      loaded = { from: from.value, to: to.value };
      clear(area);
    } catch (error) {
      showProblem(area, error, t('reg.loadFailed'));
    }
  }

  async function saveRange() {
    if (!loaded) return;
    for (const input of list.querySelectorAll('[name=date]')) await widenFor(input.value);
    const days = [...list.querySelectorAll('.cal-row')].map((row) => ({
      date: row.querySelector('[name=date]').value, type: row.querySelector('[name=type]').value }));
    const seen = new Set();
    for (const day of days) {
      if (!day.date) return showNotice(area, t('reg.calNoDate'), 'warning');
      if (seen.has(day.date)) return showNotice(area, t('reg.calTwice', { date: day.date }), 'warning');
      seen.add(day.date);
    }
    try {
      await put(`/v0/calendar${query({ start_date: apiDate(loaded.from), end_date: apiDate(loaded.to) })}`,
        { calendar: days.map((d) => ({ date: apiDate(d.date), type: d.type })) });
    } catch (error) {
      showProblem(area, error, t('reg.saveFailed'), explain('save', 'calendar', error.status)).focus();
      return;
    }
    await loadRange();
    showNotice(area, days.length ? t('reg.saved') : t('reg.calCleared'));
  }

  main.append(h('section', { class: 'panel', dataset: { editor: 'calendar' } },
    h('h2', {}, t('reg.calendar')),
    h('form', { class: 'toolbar', onsubmit: (e) => { e.preventDefault(); busy(show, loadRange); } },
      h('label', { class: 'field', for: 'cal-from' }, t('reg.calFrom'), from),
      h('label', { class: 'field', for: 'cal-to' }, t('reg.calTo'), to), show),
    h('p', { class: 'hint' }, t('reg.calHint')),
    list,
    h('div', { class: 'toolbar' },
      h('button', { type: 'button', onclick: () => list.append(dayRow(loaded ? loaded.from : '', 'sh')) }, t('reg.calAdd')), save),
    area),
  daysImport((importArea) => exportButton(t('exp.days'), () => `kavreno-special-days-${from.value}-${to.value}.csv`,
    () => daysRows(from.value, to.value), importArea), (start, end) => {
    from.value = start;
    to.value = end;
    return loadRange();
  }));
  loadRange();
}

function configSection(main, ctx) {
  const area = h('div', { class: 'area-messages' });
  const inputs = {
    'Server name': h('input', { type: 'text', id: 'cfg-server-name', maxlength: 100 }),
    'Color style': h('select', { id: 'cfg-style', onchange: () => applyLook({ ...ctx.values, 'Color style': inputs['Color style'].value }, t('reg.title')) }),
    'Account Placeholder': h('input', { type: 'text', id: 'cfg-placeholder', maxlength: 100 }),
    reservation: h('input', { type: 'checkbox', id: 'cfg-reservation' }),
    inoutboard: h('input', { type: 'checkbox', id: 'cfg-inoutboard' }),
    'clock-in prefix': h('input', { type: 'text', id: 'cfg-clock-in', maxlength: 16 }),
    'clock-out prefix': h('input', { type: 'text', id: 'cfg-clock-out', maxlength: 16 }),
  };
  const labels = {
    'Server name': t('reg.cfgServerName'), 'Color style': t('reg.cfgStyle'), 'Account Placeholder': t('reg.cfgPlaceholder'),
    reservation: t('reg.cfgReservation'), inoutboard: t('reg.cfgInoutboard'),
    'clock-in prefix': t('reg.cfgClockIn'), 'clock-out prefix': t('reg.cfgClockOut'),
  };
  const read = (item) => {
    const input = inputs[item];
    if (input.type === 'checkbox') return input.checked ? 'true' : 'false';
    return input.value;
  };
  const fill = (values) => {
    const select = inputs['Color style'];
    clear(select);
    const styles = STYLES.includes(values['Color style']) ? STYLES : [...STYLES, values['Color style']];
    for (const s of styles) select.append(h('option', { value: s }, t(`style.${s}`) === `style.${s}` ? s : `${t(`style.${s}`)} (${s})`));
    for (const item of CONFIG_ITEMS) {
      const input = inputs[item];
      if (input.type === 'checkbox') input.checked = isOn(values[item]);
      else input.value = values[item] ?? '';
    }
  };
  const save = h('button', { type: 'submit', class: 'primary' }, t('save'));
  async function submit() {
    const real = CONFIG_ITEMS.filter((item) => {
      const input = inputs[item];
      if (input.type === 'checkbox') return input.checked !== isOn(ctx.values[item]);
      return input.value !== String(ctx.values[item] ?? '');
    }).map((item) => ({ item, value: read(item) }));
    if (!real.length) {
      showNotice(area, t('reg.cfgNothing'));
      return;
    }
    try {
      await put('/v0/configuration', { config: real });
    } catch (error) {
      // A refused save leaves the stored look: the colour style's preview goes.
      inputs['Color style'].value = ctx.values['Color style'];
      applyLook(ctx.values, t('reg.title'));
      showProblem(area, error, t('reg.saveFailed'), explain('save', 'configuration', error.status));
      return;
    }
    try {
      ctx.values = await loadConfig();
    } catch (error) {
      showProblem(area, error, t('reg.loadFailed'));
      return;
    }
    applyLook(ctx.values, t('reg.title'));
    fill(ctx.values);
    showNotice(area, t('reg.saved'));
  }
  const form = h('form', { class: 'config-form', onsubmit: (e) => { e.preventDefault(); busy(save, submit); } },
    CONFIG_ITEMS.map((item) => [h('label', { for: inputs[item].id }, labels[item]), inputs[item]]),
    h('span', {}), h('div', {}, save));
  main.append(h('section', { class: 'panel', dataset: { editor: 'config' } }, h('h2', {}, t('reg.config')), area, form));
  fill(ctx.values);
}

// ---- frame ----------------------------------------------------------------

const SECTIONS = [
  { id: 'users', label: () => t('reg.users'), build: usersSection },
  { id: 'tables', label: () => t('reg.tables'), build: tablesSection },
  { id: 'boards', label: () => t('reg.boards'), build: boardsSection },
  { id: 'whereabouts', label: () => t('reg.whereabouts'), build: whereaboutsSection },
  { id: 'cohosts', label: () => t('reg.cohosts'), build: coHostsSection },
  { id: 'calendar', label: () => t('reg.calendar'), build: calendarSection },
  { id: 'config', label: () => t('reg.config'), build: configSection },
  { id: 'display', label: () => t('dc.title'), build: displayComposerSection },
  { id: 'history', label: () => t('hist.title'), build: historySection },
  { id: 'reports', label: () => t('rep.title'), build: reportsSection },
];

async function main() {
  installRegistryAuth();
  applyTranslations(document);
  const messages = document.getElementById('messages');
  protectionNotice().then((notice) => messages.before(notice));
  const ctx = { values: { ...DEFAULTS } };
  try {
    ctx.values = await loadConfig();
  } catch (error) {
    showProblem(messages, error, t('err.config'));
  }
  applyLook(ctx.values, t('reg.title'));
  const nav = document.getElementById('sections');
  nav.setAttribute('aria-label', t('reg.sections'));
  const section = document.getElementById('section');
  for (const s of SECTIONS) nav.append(h('a', { href: `#${s.id}`, dataset: { section: s.id } }, s.label()));
  function show() {
    const wanted = location.hash.replace('#', '');
    const chosen = SECTIONS.find((s) => s.id === wanted) || SECTIONS[0];
    for (const a of nav.querySelectorAll('a')) a.setAttribute('aria-current', a.dataset.section === chosen.id ? 'page' : 'false');
    clear(section);
    chosen.build(section, ctx);
    addSearch(section);
  }
  window.addEventListener('hashchange', show);
  show();
}

main();
