// The registry's history of changes: filters (resource and id, user, span),
// newest first, older pages on demand, and the matching records as CSV.
import { get, query } from './api.js';
import { h, clear, showProblem, busy } from './dom.js';
import { t, lang, addTexts } from './i18n.js';
import { formatDateTime, formatDay, parseYmd, addDays, iso, ymd, hhmm } from './dates.js';
import { downloadCsv } from './csv.js';

addTexts({
  en: {
    'hist.title': 'History',
    'hist.intro': 'Every change made through the pages and the API, newest first. The account is what the page declared, not a proof.',
    'hist.resource': 'What', 'hist.any': 'everything', 'hist.id': 'Id', 'hist.user': 'Person', 'hist.anyone': 'anyone',
    'hist.from': 'From', 'hist.to': 'To', 'hist.show': 'Show', 'hist.more': 'Older', 'hist.csv': 'Export CSV',
    'hist.when': 'When', 'hist.op': 'Change', 'hist.account': 'Account (declared)', 'hist.address': 'Address',
    'hist.rows': 'What happened', 'hist.none': 'No changes match.', 'hist.ids': 'Ids and stored values',
    'hist.insert': 'added', 'hist.update': 'changed', 'hist.delete': 'deleted',
    'hist.r.reservations': 'Reservations', 'hist.r.attendance': 'In/out board', 'hist.r.users': 'Users',
    'hist.r.tables': 'Reservation tables', 'hist.r.items': 'Items', 'hist.r.inoutboards': 'Boards',
    'hist.r.whereabouts': 'Whereabouts', 'hist.r.co_hosts': 'Co-hosts', 'hist.r.calendar': 'Special days',
    'hist.r.configuration': 'Settings',
    'hist.k.users': 'user', 'hist.k.tables': 'reservation table', 'hist.k.items': 'item', 'hist.k.inoutboards': 'board',
    'hist.k.whereabouts': 'whereabouts entry', 'hist.k.co_hosts': 'co-host', 'hist.k.calendar': 'special day',
    'hist.k.configuration': 'setting',
    'hist.s.booked': '{person} booked {place} for {when}{desc}',
    'hist.s.rebooked': '{person}’s booking of {place} for {when}{desc}: {changes}',
    'hist.s.cancelled': '{person}’s booking of {place} for {when}{desc} was cancelled',
    'hist.s.placed': '{person} was put on the board {board}',
    'hist.s.moved': '{person} on the board {board}: {changes}',
    'hist.s.removed': '{person} was taken off the board {board}',
    'hist.s.added': 'Added the {kind} {name}',
    'hist.s.changed': 'Changed the {kind} {name}: {changes}',
    'hist.s.deleted': 'Deleted the {kind} {name}',
    'hist.place': '{item} ({table})', 'hist.desc': ' ‘{desc}’', 'hist.sep': '; ',
    'hist.f.item': 'item', 'hist.f.person': 'person', 'hist.f.desc': 'description', 'hist.f.status': 'status',
    'hist.f.whereabouts': 'whereabouts', 'hist.f.note': 'note', 'hist.f.board': 'board', 'hist.f.name': 'name',
    'hist.f.disable': 'disabled', 'hist.in': 'in', 'hist.out': 'out', 'hist.empty': '(empty)',
  },
  ja: {
    'hist.title': '変更履歴',
    'hist.intro': 'ページと API でなされた変更を新しい順に示します。アカウントはページの申告どおりで、証明ではありません。',
    'hist.resource': '対象', 'hist.any': 'すべて', 'hist.id': 'ID', 'hist.user': '人', 'hist.anyone': 'だれでも',
    'hist.from': '開始日', 'hist.to': '終了日', 'hist.show': '表示', 'hist.more': 'さらに古い変更', 'hist.csv': 'CSV 出力',
    'hist.when': '日時', 'hist.op': '変更', 'hist.account': 'アカウント (申告)', 'hist.address': 'アドレス',
    'hist.rows': '内容', 'hist.none': '該当する変更はありません。', 'hist.ids': 'ID と保存された値',
    'hist.insert': '追加', 'hist.update': '変更', 'hist.delete': '削除',
    'hist.r.reservations': '予約', 'hist.r.attendance': '在席表', 'hist.r.users': '利用者',
    'hist.r.tables': '予約表', 'hist.r.items': 'アイテム', 'hist.r.inoutboards': 'ボード',
    'hist.r.whereabouts': '行き先', 'hist.r.co_hosts': '連携サーバー', 'hist.r.calendar': '特別な日',
    'hist.r.configuration': '設定',
    'hist.k.users': '利用者', 'hist.k.tables': '予約表', 'hist.k.items': 'アイテム', 'hist.k.inoutboards': 'ボード',
    'hist.k.whereabouts': '行き先', 'hist.k.co_hosts': '連携サーバー', 'hist.k.calendar': '特別な日',
    'hist.k.configuration': '設定',
    'hist.s.booked': '{person} が {place}を {when} に予約{desc}',
    'hist.s.rebooked': '{person} の {place}の予約（{when}{desc}）を変更：{changes}',
    'hist.s.cancelled': '{person} の {place}の予約（{when}{desc}）を取り消し',
    'hist.s.placed': '{person} をボード {board} に追加',
    'hist.s.moved': '{person}（ボード {board}）：{changes}',
    'hist.s.removed': '{person} をボード {board} から削除',
    'hist.s.added': '{kind}「{name}」を追加',
    'hist.s.changed': '{kind}「{name}」を変更：{changes}',
    'hist.s.deleted': '{kind}「{name}」を削除',
    'hist.place': '{item}（{table}）', 'hist.desc': '「{desc}」', 'hist.sep': '、',
    'hist.f.item': 'アイテム', 'hist.f.person': '予約者', 'hist.f.desc': '内容', 'hist.f.status': '状態',
    'hist.f.whereabouts': '行き先', 'hist.f.note': 'メモ', 'hist.f.board': 'ボード', 'hist.f.name': '名前',
    'hist.f.disable': '無効', 'hist.in': '在席', 'hist.out': '不在', 'hist.empty': '（空）',
  },
});

const RESOURCES = ['reservations', 'attendance', 'users', 'tables', 'items', 'inoutboards', 'whereabouts', 'co_hosts', 'calendar', 'configuration'];

// What changed between the two rows, as "column: old → new" parts; every
// column of the row for an insert or a delete. The raw form, for the
// export and the details.
export function changeText(record) {
  const before = record.before || {};
  const after = record.after || {};
  const parts = [];
  for (const key of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (key === 'modified_datetime' || key === 'create_datetime') continue;
    const a = before[key];
    const b = after[key];
    if (record.operation === 'update' && a === b) continue;
    const show = (v) => (v === undefined || v === null ? '' : String(v));
    parts.push(record.operation === 'update' ? `${key}: ${show(a)} → ${show(b)}` : `${key}: ${show(record.operation === 'delete' ? a : b)}`);
  }
  return parts.join('; ');
}

// ---- the record in the office's words -----------------------------------

// names: {users, tables, items, boards}, Maps from ids to names (items to
// {name, table_id}); an id none of them knows shows as "#id".
const nameOf = (map, id) => (id === undefined || id === null ? '' : (map && map.get(id)) || `#${id}`);

// "Mon, Dec 14 10:30–11:30" in the page's language (the end's date too when
// it lies on another day).
function span(startText, endText) {
  const start = new Date(startText);
  const end = new Date(endText);
  if (Number.isNaN(start.getTime())) return String(startText || '');
  const day = (d) => formatDay(d, lang(), { weekday: 'short', month: 'short', day: 'numeric' });
  const endText2 = Number.isNaN(end.getTime()) ? '' : (ymd(end) === ymd(start) ? hhmm(end) : `${day(end)} ${hhmm(end)}`);
  return `${day(start)} ${hhmm(start)}–${endText2}`;
}

const times = (r) => {
  const start = new Date(r.start_datetime);
  const end = new Date(r.end_datetime);
  return `${hhmm(start)}–${ymd(end) === ymd(start) ? hhmm(end) : formatDay(end, lang())}`;
};

const quoted = (v) => (v === undefined || v === null || v === '' ? t('hist.empty') : `‘${v}’`);

// "label: old → new" of each listed field that differs; fields are
// [label, read(row)] pairs.
function differences(before, after, fields) {
  const parts = [];
  for (const [label, read] of fields) {
    const a = read(before);
    const b = read(after);
    if (a !== b) parts.push(label ? `${label}: ${a} → ${b}` : `${a} → ${b}`);
  }
  return parts.join(t('hist.sep'));
}

function reservationSentence(record, names) {
  const row = record.after || record.before || {};
  const item = names.items && names.items.get(row.item_id);
  const place = t('hist.place', { item: item ? item.name : `#${row.item_id}`, table: nameOf(names.tables, row.table_id) });
  const desc = row.reservation_desc ? t('hist.desc', { desc: row.reservation_desc }) : '';
  const vars = { person: nameOf(names.users, row.user_id), place, when: span(row.start_datetime, row.end_datetime), desc };
  if (record.operation === 'insert') return t('hist.s.booked', vars);
  if (record.operation === 'delete') return t('hist.s.cancelled', vars);
  const before = record.before || {};
  const after = record.after || {};
  const sameDay = ymd(new Date(before.start_datetime)) === ymd(new Date(after.start_datetime));
  const changes = differences(before, after, [
    ['', (r) => (sameDay ? times(r) : span(r.start_datetime, r.end_datetime))],
    [t('hist.f.item'), (r) => { const i = names.items && names.items.get(r.item_id); return i ? i.name : `#${r.item_id}`; }],
    [t('hist.f.person'), (r) => nameOf(names.users, r.user_id)],
    [t('hist.f.desc'), (r) => quoted(r.reservation_desc)],
  ]);
  return t('hist.s.rebooked', { ...vars, person: nameOf(names.users, before.user_id), desc: before.reservation_desc ? t('hist.desc', { desc: before.reservation_desc }) : '',
    when: span(before.start_datetime, before.end_datetime), changes });
}

function attendanceSentence(record, names) {
  const row = record.after || record.before || {};
  const vars = { person: nameOf(names.users, row.user_id), board: nameOf(names.boards, row.board_id) };
  if (record.operation === 'insert') return t('hist.s.placed', vars);
  if (record.operation === 'delete') return t('hist.s.removed', vars);
  const changes = differences(record.before || {}, record.after || {}, [
    [t('hist.f.status'), (r) => (Number(r.clock_status) === 1 ? t('hist.in') : t('hist.out'))],
    [t('hist.f.whereabouts'), (r) => quoted(r.whereabouts)],
    [t('hist.f.note'), (r) => quoted(r.description)],
    [t('hist.f.board'), (r) => nameOf(names.boards, r.board_id)],
  ]);
  return t('hist.s.moved', { ...vars, changes });
}

// The name a row of the other resources goes by.
const NAME_KEYS = ['user_name', 'table_name', 'item_name', 'board_name', 'whereabouts', 'host_name', 'host', 'calendar_date', 'item'];
const FIELD_LABELS = { user_name: 'hist.f.name', table_name: 'hist.f.name', item_name: 'hist.f.name', board_name: 'hist.f.name', disable: 'hist.f.disable' };
const HOUSEKEEPING = new Set(['modified_datetime', 'create_datetime', 'view_no']);

function otherSentence(record) {
  const before = record.before || {};
  const after = record.after || {};
  const row = record.operation === 'delete' ? before : after;
  const key = NAME_KEYS.find((k) => row[k] !== undefined && row[k] !== null && row[k] !== '');
  const vars = { kind: t(`hist.k.${record.resource}`), name: key ? String(row[key]) : `#${record.id}` };
  if (record.operation === 'insert') return t('hist.s.added', vars);
  if (record.operation === 'delete') return t('hist.s.deleted', vars);
  const keys = [...new Set([...Object.keys(before), ...Object.keys(after)])].filter((k) => !HOUSEKEEPING.has(k));
  const changes = differences(before, after, keys.map((k) => [FIELD_LABELS[k] ? t(FIELD_LABELS[k]) : k,
    (r) => (r[k] === undefined || r[k] === null || r[k] === '' ? t('hist.empty') : String(r[k]))]));
  return t('hist.s.changed', { ...vars, name: key ? String(before[key] ?? row[key]) : vars.name, changes });
}

// One sentence saying what a record did, with names in place of ids.
export function recordSentence(record, names) {
  if (record.resource === 'reservations') return reservationSentence(record, names);
  if (record.resource === 'attendance') return attendanceSentence(record, names);
  return otherSentence(record);
}

// The names of users, tables, items and boards (disabled ones too), read
// afresh; a list that cannot be read leaves its ids as they are.
async function readNames() {
  const list = async (url, key) => {
    try {
      return ((await get(url)).data || {})[key] || [];
    } catch {
      return [];
    }
  };
  const [users, tables, boards] = await Promise.all([
    list('/v0/users?with_disable=1', 'users'), list('/v0/tables?with_disable=1', 'tables'), list('/v0/inoutboards?with_disable=1', 'inoutboards')]);
  const items = new Map();
  await Promise.all(tables.map(async (tb) => {
    for (const i of await list(`/v0/items${query({ table_id: tb.table_id, with_disable: 1 })}`, 'items')) items.set(i.item_id, { name: i.item_name, table_id: tb.table_id });
  }));
  return {
    userList: users,
    users: new Map(users.map((u) => [u.user_id, u.user_name])),
    tables: new Map(tables.map((tb) => [tb.table_id, tb.table_name])),
    boards: new Map(boards.map((b) => [b.board_id, b.board_name])),
    items,
  };
}

// The header and one row per record, for the one cell writer of csv.js.
export function historyRows(records) {
  const head = ['history_id', 'changed_at', 'resource', 'id', 'operation', 'account', 'client_address', 'change', 'before', 'after'];
  return [head, ...records.map((r) => [r.history_id, r.changed_at, r.resource, r.id, r.operation, r.account, r.client_address,
    changeText(r), r.before ? JSON.stringify(r.before) : '', r.after ? JSON.stringify(r.after) : ''])];
}

export function historySection(main) {
  const messages = h('div', { class: 'messages' });
  const resource = h('select', { id: 'hist-resource' }, h('option', { value: '' }, t('hist.any')),
    RESOURCES.map((r) => h('option', { value: r }, t(`hist.r.${r}`))));
  const id = h('input', { id: 'hist-id', size: 10 });
  const user = h('select', { id: 'hist-user' }, h('option', { value: '' }, t('hist.anyone')));
  const from = h('input', { id: 'hist-from', type: 'date' });
  const to = h('input', { id: 'hist-to', type: 'date' });
  const body = h('tbody', {});
  const more = h('button', { type: 'button', hidden: true, onclick: () => busy(more, () => load(false)) }, t('hist.more'));
  const csv = h('button', { type: 'button', onclick: () => busy(csv, exportCsv) }, t('hist.csv'));
  let last = null;
  let names = { users: new Map(), tables: new Map(), boards: new Map(), items: new Map() };

  const filter = () => {
    const start = parseYmd(from.value);
    const end = parseYmd(to.value);
    return {
      resource: resource.value || undefined,
      id: resource.value && id.value.trim() ? id.value.trim() : undefined,
      user_id: user.value || undefined,
      start_datetime: start ? iso(start) : undefined,
      end_datetime: end ? iso(new Date(addDays(end, 1).getTime() - 1)) : undefined,
    };
  };
  // The sentence, and for the administrator the ids and the stored values
  // behind it.
  const row = (r) => h('tr', { dataset: { historyId: r.history_id } },
    h('td', { class: 'history-when' }, formatDateTime(new Date(r.changed_at), lang())),
    h('td', { class: 'history-what' }, t(`hist.r.${r.resource}`)),
    h('td', { class: 'history-change' },
      h('span', { class: 'history-sentence' }, recordSentence(r, names)),
      h('details', { class: 'history-ids' }, h('summary', {}, t('hist.ids')),
        h('code', {}, `#${r.history_id} · ${r.resource} ${r.id} · ${t(`hist.${r.operation}`)}`), ' ', changeText(r))),
    h('td', {}, r.account || ''),
    h('td', {}, r.client_address || ''));

  async function load(fresh) {
    try {
      if (fresh) {
        names = await readNames();
        const chosen = user.value;
        clear(user).append(h('option', { value: '' }, t('hist.anyone')),
          ...[...names.userList].sort((a, b) => a.user_name.localeCompare(b.user_name, lang()))
            .map((u) => h('option', { value: u.user_id }, u.user_name)));
        user.value = chosen;
      }
      const answer = await get(`/v0/history${query({ ...filter(), before: fresh ? undefined : last })}`);
      const list = answer.data.history;
      if (fresh) clear(body);
      for (const r of list) body.append(row(r));
      if (fresh && !list.length) body.append(h('tr', {}, h('td', { colspan: 5 }, t('hist.none'))));
      last = list.length ? list[list.length - 1].history_id : last;
      more.hidden = !answer.data.more;
      clear(messages);
    } catch (error) {
      showProblem(messages, error, t('hist.title'));
    }
  }
  async function exportCsv() {
    const all = [];
    let before;
    try {
      for (let page = 0; page < 50; ++page) {
        const answer = await get(`/v0/history${query({ ...filter(), limit: 1000, before })}`);
        all.push(...answer.data.history);
        if (!answer.data.more || !answer.data.history.length) break;
        before = answer.data.history[answer.data.history.length - 1].history_id;
      }
      downloadCsv('kavreno-history.csv', historyRows(all));
    } catch (error) {
      showProblem(messages, error, t('hist.csv'));
    }
  }

  const show = h('button', { type: 'submit', class: 'primary' }, t('hist.show'));
  main.append(h('section', { class: 'history-page', id: 'history' },
    h('h2', {}, t('hist.title')),
    h('p', { class: 'hint' }, t('hist.intro')),
    h('form', { class: 'history-filters', onsubmit: (e) => { e.preventDefault(); busy(show, () => load(true)); } },
      h('label', { for: 'hist-resource' }, t('hist.resource'), resource),
      h('label', { for: 'hist-id' }, t('hist.id'), id),
      h('label', { for: 'hist-user' }, t('hist.user'), user),
      h('label', { for: 'hist-from' }, t('hist.from'), from),
      h('label', { for: 'hist-to' }, t('hist.to'), to),
      show, csv),
    messages,
    h('div', { class: 'history-table-wrap' }, h('table', { class: 'history-table' },
      h('thead', {}, h('tr', {}, ['hist.when', 'hist.resource', 'hist.rows', 'hist.account', 'hist.address'].map((k) => h('th', { scope: 'col' }, t(k))))),
      body)),
    more));
  load(true);
}
