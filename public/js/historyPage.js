// The registry's history of changes: filters (resource and id, user, span),
// newest first, older pages on demand, and the matching records as CSV.
import { get, query } from './api.js';
import { h, clear, showProblem, busy } from './dom.js';
import { t, lang, addTexts } from './i18n.js';
import { formatDateTime, parseYmd, addDays, iso } from './dates.js';
import { downloadCsv } from './csv.js';

addTexts({
  en: {
    'hist.title': 'History',
    'hist.intro': 'Every change made through the pages and the API, newest first. The account is what the page declared, not a proof.',
    'hist.resource': 'What', 'hist.any': 'everything', 'hist.id': 'Id', 'hist.user': 'User id',
    'hist.from': 'From', 'hist.to': 'To', 'hist.show': 'Show', 'hist.more': 'Older', 'hist.csv': 'Export CSV',
    'hist.when': 'When', 'hist.op': 'Change', 'hist.account': 'Account (declared)', 'hist.address': 'Address',
    'hist.rows': 'Before → after', 'hist.none': 'No changes match.',
    'hist.insert': 'added', 'hist.update': 'changed', 'hist.delete': 'deleted',
  },
  ja: {
    'hist.title': '変更履歴',
    'hist.intro': 'ページと API でなされた変更を新しい順に示します。アカウントはページの申告どおりで、証明ではありません。',
    'hist.resource': '対象', 'hist.any': 'すべて', 'hist.id': 'ID', 'hist.user': '利用者 ID',
    'hist.from': '開始日', 'hist.to': '終了日', 'hist.show': '表示', 'hist.more': 'さらに古い変更', 'hist.csv': 'CSV 出力',
    'hist.when': '日時', 'hist.op': '変更', 'hist.account': 'アカウント (申告)', 'hist.address': 'アドレス',
    'hist.rows': '変更前 → 変更後', 'hist.none': '該当する変更はありません。',
    'hist.insert': '追加', 'hist.update': '変更', 'hist.delete': '削除',
  },
});

const RESOURCES = ['reservations', 'attendance', 'users', 'tables', 'items', 'inoutboards', 'whereabouts', 'co_hosts', 'calendar', 'configuration'];

// What changed between the two rows, as "column: old → new" parts; every
// column of the row for an insert or a delete.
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

// The header and one row per record, for the one cell writer of csv.js.
export function historyRows(records) {
  const head = ['history_id', 'changed_at', 'resource', 'id', 'operation', 'account', 'client_address', 'change', 'before', 'after'];
  return [head, ...records.map((r) => [r.history_id, r.changed_at, r.resource, r.id, r.operation, r.account, r.client_address,
    changeText(r), r.before ? JSON.stringify(r.before) : '', r.after ? JSON.stringify(r.after) : ''])];
}

export function historySection(main) {
  const messages = h('div', { class: 'messages' });
  const resource = h('select', { id: 'hist-resource' }, h('option', { value: '' }, t('hist.any')),
    RESOURCES.map((r) => h('option', { value: r }, r)));
  const id = h('input', { id: 'hist-id', size: 10 });
  const user = h('input', { id: 'hist-user', type: 'number', min: 1, size: 6 });
  const from = h('input', { id: 'hist-from', type: 'date' });
  const to = h('input', { id: 'hist-to', type: 'date' });
  const body = h('tbody', {});
  const more = h('button', { type: 'button', hidden: true, onclick: () => busy(more, () => load(false)) }, t('hist.more'));
  const csv = h('button', { type: 'button', onclick: () => busy(csv, exportCsv) }, t('hist.csv'));
  let last = null;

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
  const row = (r) => h('tr', {},
    h('td', {}, formatDateTime(new Date(r.changed_at), lang())),
    h('td', {}, `${r.resource} ${r.id}`),
    h('td', {}, t(`hist.${r.operation}`)),
    h('td', {}, r.account || ''),
    h('td', {}, r.client_address || ''),
    h('td', { class: 'history-change' }, changeText(r)));

  async function load(fresh) {
    try {
      const answer = await get(`/v0/history${query({ ...filter(), before: fresh ? undefined : last })}`);
      const list = answer.data.history;
      if (fresh) clear(body);
      for (const r of list) body.append(row(r));
      if (fresh && !list.length) body.append(h('tr', {}, h('td', { colspan: 6 }, t('hist.none'))));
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
    h('table', { class: 'history-table' },
      h('thead', {}, h('tr', {}, ['hist.when', 'hist.resource', 'hist.op', 'hist.account', 'hist.address', 'hist.rows'].map((k) => h('th', {}, t(k))))),
      body),
    more));
  load(true);
}
