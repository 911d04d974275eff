// The registry's lists as CSV files for spreadsheets: the users with the
// board each is placed on, the reservation tables with their items, and the
// special days of a range. The users' file reads back in through the import.
import { get, query } from './api.js';
import { h, showProblem, busy } from './dom.js';
import { addTexts, t } from './i18n.js';
import { downloadCsv } from './csv.js';
import { ymd } from './dates.js';

addTexts({
  en: {
    'exp.users': 'Export users (CSV)',
    'exp.tables': 'Export tables and items (CSV)',
    'exp.days': 'Export the shown range (CSV)',
    'exp.failed': 'The export could not be made.',
    'exp.board': 'board',
    'exp.disabled': 'disabled',
    'exp.table': 'table',
    'exp.tableDesc': 'table description',
    'exp.itemLabel': 'item label',
    'exp.daysAhead': 'days ahead',
    'exp.item': 'item',
    'exp.itemDesc': 'item description',
    'exp.tableDisabled': 'table disabled',
    'exp.itemDisabled': 'item disabled',
    'exp.date': 'date',
    'exp.type': 'type',
    'exp.account': 'account',
    'exp.name': 'name',
    'exp.reading': 'reading',
    'exp.prefix': 'prefix',
    'exp.suffix': 'suffix',
    'exp.description': 'description',
    'exp.series': 'series',
  },
  ja: {
    'exp.users': '利用者を書き出す（CSV）',
    'exp.tables': '予約表とアイテムを書き出す（CSV）',
    'exp.days': '表示中の範囲を書き出す（CSV）',
    'exp.failed': '書き出せませんでした。',
    'exp.board': '在席ボード',
    'exp.disabled': '無効',
    'exp.table': '予約表',
    'exp.tableDesc': '予約表の説明',
    'exp.itemLabel': 'アイテムの呼び名',
    'exp.daysAhead': '予約できる日数',
    'exp.item': 'アイテム',
    'exp.itemDesc': 'アイテムの説明',
    'exp.tableDisabled': '予約表が無効',
    'exp.itemDisabled': 'アイテムが無効',
    'exp.date': '日付',
    'exp.type': '種類',
    'exp.account': 'アカウント',
    'exp.name': '名前',
    'exp.reading': 'ふりがな',
    'exp.prefix': '前置き',
    'exp.suffix': '後置き',
    'exp.description': '説明',
    'exp.series': '区分',
  },
});

const flag = (value) => (value ? 1 : 0);

export async function usersRows() {
  const [users, attendance, boards] = await Promise.all([
    get('/v0/users?with_disable=1'), get('/v0/attendance?with_disable=1'), get('/v0/inoutboards?with_disable=1')]);
  const boardName = new Map((boards.data.inoutboards || []).map((b) => [b.board_id, b.board_name]));
  const boardOf = new Map((attendance.data.attendance || []).map((a) => [a.user_id, boardName.get(a.board_id) ?? '']));
  return [
    ['account', 'name', 'reading', 'prefix', 'suffix', 'description', 'series', 'disabled', 'board'].map((k) => t(`exp.${k}`)),
    ...(users.data.users || []).map((u) => [u.user_account, u.user_name, u.user_ruby, u.user_prefix, u.user_suffix,
      u.user_desc, u.user_series, flag(u.disable), boardOf.get(u.user_id) ?? '']),
  ];
}

// One row per item; a table without items has one row with the item left
// empty.
export async function tablesRows() {
  const tables = (await get('/v0/tables?with_disable=1')).data.tables || [];
  const items = await Promise.all(tables.map((table) =>
    get(`/v0/items${query({ table_id: table.table_id, with_disable: 1 })}`).then((a) => a.data.items || [])));
  const rows = [['table', 'tableDesc', 'itemLabel', 'daysAhead', 'tableDisabled', 'item', 'itemDesc', 'itemDisabled'].map((k) => t(`exp.${k}`))];
  tables.forEach((table, i) => {
    const head = [table.table_name, table.table_desc, table.item_name, table.duration_days, flag(table.disable)];
    if (!items[i].length) rows.push([...head, '', '', '']);
    for (const item of items[i]) rows.push([...head, item.item_name, item.item_desc, flag(item.disable)]);
  });
  return rows;
}

export async function daysRows(from, to) {
  const days = (await get(`/v0/calendar${query({ start_date: from, end_date: to })}`)).data.calendar || [];
  return [[t('exp.date'), t('exp.type')], ...days.map((d) => [d.date, d.type])];
}

// A button that downloads the file made by rows() as name(); failures show
// in area.
export function exportButton(label, name, rows, area) {
  const button = h('button', { type: 'button', class: 'export-button', onclick: () => busy(button, async () => {
    try {
      downloadCsv(name(), await rows());
    } catch (error) {
      showProblem(area, error, t('exp.failed'));
    }
  }) }, label);
  return button;
}

export const today = () => ymd(new Date());
