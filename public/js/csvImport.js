// Users and special days from a CSV file: the file is read (UTF-8 or
// Shift_JIS), every row checked and shown in a preview, and nothing is
// stored until the person confirms; then the good rows go to the server in
// one request, which stores all of them or none.
import { get, post, put, query } from './api.js';
import { h, clear, showProblem, showNotice, busy } from './dom.js';
import { addTexts, t, explain } from './i18n.js';
import { decodeBytes, parseCsv, readHeader, CsvError } from './csv.js';

addTexts({
  en: {
    'imp.file': 'CSV file to import',
    'imp.usersTitle': 'Import and export',
    'imp.usersHint': 'Columns: account, name, reading, prefix, suffix, description (and series), with a header row that names them in English or Japanese, or in this order without one. UTF-8 or Shift_JIS, as spreadsheets save it. Nothing is stored before you confirm; rows with problems are left out.',
    'imp.daysTitle': 'Import and export',
    'imp.daysHint': 'Columns: date and type (or a name, as in lists of public holidays: such days are stored as holidays). Dates as 2026-01-01 or 2026/1/1. Saving replaces the special days from the first to the last date of the file.',
    'imp.readFailed': 'The file could not be read.',
    'imp.unclosedQuote': 'The file cannot be read as CSV: the quote opened on line {line} is never closed.',
    'imp.afterQuote': 'The file cannot be read as CSV: on line {line}, text follows a closing quote.',
    'imp.emptyFile': 'The file holds no rows.',
    'imp.tooBig': 'The file is larger than {mb} MB. Split it into smaller files.',
    'imp.noColumn': 'The header row names no column for "{column}". Known names: {names}.',
    'imp.summary': {
      one: '{file} ({encoding}): 1 row, {ok} ready, {bad} with problems.',
      other: '{file} ({encoding}): {total} rows, {ok} ready, {bad} with problems.',
    },
    'imp.leftOut': 'Rows with problems are left out.',
    'imp.unknownColumns': 'Columns not used: {names}.',
    'imp.previewCaption': 'Rows of the file',
    'imp.line': 'Line',
    'imp.check': 'Check',
    'imp.ready': 'Ready',
    'imp.cancel': 'Cancel',
    'imp.cancelled': 'Nothing was imported.',
    'imp.addUsers': { one: 'Add 1 user', other: 'Add {n} users' },
    'imp.usersAdded': { one: 'Added 1 user.', other: 'Added {n} users.' },
    'imp.usersLeftOut': { one: '1 row with problems was left out.', other: '{n} rows with problems were left out.' },
    'imp.failed': 'Nothing was imported.',
    'imp.tooMany': 'At most {max} rows can be imported at once. Split the file.',
    'imp.missing': '{field} is missing',
    'imp.tooLongField': '{field} is longer than {max} characters',
    'imp.control': '{field} holds a control character',
    'imp.extraCells': 'more cells than columns (a comma outside quotes?)',
    'imp.twice': 'the account is in the file more than once (lines {lines})',
    'imp.exists': 'the account exists already',
    'imp.existsDisabled': 'the account exists already (disabled user)',
    'imp.badDate': 'not a date',
    'imp.dayTwice': 'the date is in the file more than once (lines {lines})',
    'imp.new': 'new',
    'imp.same': 'unchanged',
    'imp.changes': 'replaces "{type}"',
    'imp.notInFile': 'not in the file',
    'imp.kept': 'kept',
    'imp.removed': 'removed',
    'imp.keepOthers': 'Keep the special days of this range that the file does not list',
    'imp.storeDays': { one: 'Store 1 special day from {from} to {to}', other: 'Store {n} special days from {from} to {to}' },
    'imp.daysStored': { one: 'Stored 1 special day from {from} to {to}.', other: 'Stored {n} special days from {from} to {to}.' },
    'imp.name': 'Name (not stored)',
    'why.import.users.409': 'The server refused the import and stored none of it: an account may have been added in the meantime. Choose the file again to check it afresh.',
    'why.import.calendar.409': 'The server refused the import and stored none of it: a day may have been added in the meantime. Choose the file again to check it afresh.',
    'why.import.413': 'The import is too large for one request. Split the file.',
  },
  ja: {
    'imp.file': '取り込む CSV ファイル',
    'imp.usersTitle': '取り込みと書き出し',
    'imp.usersHint': '列: アカウント、名前、ふりがな、前置き、後置き、説明（と区分）。列名を英語か日本語で書いた見出し行を付けるか、見出しなしでこの順に並べます。表計算ソフトが保存する UTF-8 か Shift_JIS。確定するまで何も保存されません。問題のある行は除かれます。',
    'imp.daysTitle': '取り込みと書き出し',
    'imp.daysHint': '列: 日付と種類（祝日の一覧のように名称の列なら、祝日として保存します）。日付は 2026-01-01 や 2026/1/1 の形。保存すると、ファイルの最初の日から最後の日までの特別な日が置き換わります。',
    'imp.readFailed': 'ファイルを読めませんでした。',
    'imp.unclosedQuote': 'CSV として読めません: {line} 行目で開いた引用符が閉じていません。',
    'imp.afterQuote': 'CSV として読めません: {line} 行目で、閉じた引用符の後に文字があります。',
    'imp.emptyFile': 'ファイルに行がありません。',
    'imp.tooBig': 'ファイルが {mb} MB を超えています。小さなファイルに分けてください。',
    'imp.noColumn': '見出し行に「{column}」の列がありません。使える列名: {names}',
    'imp.summary': '{file}（{encoding}）: {total} 行、取り込める行 {ok}、問題のある行 {bad}。',
    'imp.leftOut': '問題のある行は除かれます。',
    'imp.unknownColumns': '使わない列: {names}',
    'imp.previewCaption': 'ファイルの行',
    'imp.line': '行',
    'imp.check': '確認',
    'imp.ready': 'OK',
    'imp.cancel': 'やめる',
    'imp.cancelled': '何も取り込みませんでした。',
    'imp.addUsers': '{n} 人を追加',
    'imp.usersAdded': '{n} 人を追加しました。',
    'imp.usersLeftOut': '問題のある {n} 行は除きました。',
    'imp.failed': '何も取り込みませんでした。',
    'imp.tooMany': '一度に取り込めるのは {max} 行までです。ファイルを分けてください。',
    'imp.missing': '{field}がありません',
    'imp.tooLongField': '{field}が {max} 文字を超えています',
    'imp.control': '{field}に制御文字があります',
    'imp.extraCells': '列より多くのセルがあります（引用符の外のカンマ？）',
    'imp.twice': 'このアカウントがファイルに複数あります（{lines} 行目）',
    'imp.exists': 'このアカウントは登録済みです',
    'imp.existsDisabled': 'このアカウントは登録済みです（無効の利用者）',
    'imp.badDate': '日付ではありません',
    'imp.dayTwice': 'この日付がファイルに複数あります（{lines} 行目）',
    'imp.new': '新規',
    'imp.same': '変更なし',
    'imp.changes': '「{type}」を置き換え',
    'imp.notInFile': 'ファイルにない日',
    'imp.kept': '残す',
    'imp.removed': '削除',
    'imp.keepOthers': 'この範囲でファイルにない特別な日を残す',
    'imp.storeDays': '{from} から {to} の特別な日 {n} 件を保存',
    'imp.daysStored': '{from} から {to} の特別な日 {n} 件を保存しました。',
    'imp.name': '名称（保存しません）',
    'why.import.users.409': 'サーバーが取り込みを断り、何も保存されていません。その間にアカウントが追加されたのかもしれません。ファイルを選び直して確かめてください。',
    'why.import.calendar.409': 'サーバーが取り込みを断り、何も保存されていません。その間に日が追加されたのかもしれません。ファイルを選び直して確かめてください。',
    'why.import.413': '一度に送るには大きすぎます。ファイルを分けてください。',
  },
});

const MAX_FILE_MB = 5;
const MAX_ROWS = 10000; // the server's limit of elements in one write
const MAX_TEXT = 255; // what the registry's fields take

// ---- reading a file ------------------------------------------------------

// The rows of the chosen file with its encoding, or a message to show.
async function readFile(file) {
  if (file.size > MAX_FILE_MB * 1024 * 1024) return { message: t('imp.tooBig', { mb: MAX_FILE_MB }) };
  let decoded;
  try {
    decoded = decodeBytes(await file.arrayBuffer());
  } catch {
    return { message: t('imp.readFailed') };
  }
  try {
    const rows = parseCsv(decoded.text);
    if (!rows.length) return { message: t('imp.emptyFile') };
    return { rows, encoding: decoded.encoding === 'utf-8' ? 'UTF-8' : 'Shift_JIS' };
  } catch (error) {
    if (error instanceof CsvError) return { message: t(`imp.${error.code}`, { line: error.line }) };
    throw error;
  }
}

// Splits the rows into {map, body, width, unknown}: the header row names the
// columns when one of its cells is a known name; otherwise the columns come
// in the order of columns and every row is data. A header without one of
// the required fields gives {message}.
function columnsOf(rows, columns, required, labelOf) {
  const header = readHeader(rows[0], columns);
  if (header && required.some((f) => f in header.map)) {
    for (const field of required) {
      if (!(field in header.map)) return { message: t('imp.noColumn', { column: labelOf(field), names: columns[field].join(', ') }) };
    }
    return { map: header.map, body: rows.slice(1), width: rows[0].length, unknown: header.unknown };
  }
  const map = {};
  Object.keys(columns).filter((f) => !f.startsWith('_')).forEach((field, index) => { map[field] = index; });
  return { map, body: rows, width: Object.keys(map).length, unknown: [] };
}

// {field: trimmed text} of one row.
function cellsOf(row, map) {
  const out = {};
  for (const [field, index] of Object.entries(map)) out[field] = (row[index] ?? '').trim();
  return out;
}

// Groups of the same key: key -> [line, ...] for keys on several lines.
function repeated(rows, keyOf) {
  const lines = new Map();
  for (const row of rows) {
    const key = keyOf(row);
    if (key === '') continue;
    if (!lines.has(key)) lines.set(key, []);
    lines.get(key).push(row.line);
  }
  return new Map([...lines].filter(([, list]) => list.length > 1));
}

// ---- the preview ---------------------------------------------------------

// A table of the checked rows: columns [{key, label}], each row {line,
// cells, problems: [text], status (when fine), className}.
function previewTable(columns, rows) {
  return h('div', { class: 'import-scroll', tabindex: '0', role: 'region', 'aria-label': t('imp.previewCaption') },
    h('table', { class: 'import-preview' },
      h('caption', { class: 'visually-hidden' }, t('imp.previewCaption')),
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, t('imp.line')),
        columns.map((c) => h('th', { scope: 'col' }, c.label)), h('th', { scope: 'col' }, t('imp.check')))),
      h('tbody', {}, rows.map((row) => h('tr', { class: row.problems.length ? 'import-bad' : row.className || null, dataset: { line: row.line ?? '' } },
        h('td', { class: 'import-line' }, row.line ?? '–'),
        columns.map((c) => h('td', {}, row.cells[c.key] ?? '')),
        h('td', { class: 'import-check' }, row.problems.length ? `✗ ${row.problems.join('; ')}` : `✓ ${row.status || t('imp.ready')}`))))));
}

// The panel with the file chooser, the hint and the preview; choose(file)
// reads a file into a preview.
function importPanel({ key, title, hint, onFile, extra }) {
  const area = h('div', { class: 'area-messages' });
  const preview = h('div', { class: 'import-preview-area' });
  const inputId = `import-${key}`;
  const input = h('input', { type: 'file', id: inputId, name: inputId, accept: '.csv,text/csv', 'aria-describedby': `${inputId}-hint` });
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    clear(area);
    clear(preview);
    await onFile(file, { area, preview, input });
  });
  const element = h('section', { class: 'panel import-panel', dataset: { editor: `${key}-bulk` } },
    h('h2', {}, title),
    h('p', { class: 'hint', id: `${inputId}-hint` }, hint),
    h('div', { class: 'toolbar' }, h('label', { class: 'field', for: inputId }, t('imp.file'), input), extra ? extra(area) : null),
    area, preview);
  return { element, area, preview, input };
}

function summaryLine(file, read, columns, total, ok) {
  return h('p', { class: 'import-summary', role: 'status' },
    t('imp.summary', { file: file.name, encoding: read.encoding, total, ok, bad: total - ok }),
    total > ok ? ` ${t('imp.leftOut')}` : '',
    columns.unknown.length ? ` ${t('imp.unknownColumns', { names: columns.unknown.join(', ') })}` : '');
}

function finish(preview, input) {
  clear(preview);
  input.value = '';
}

function cancelButton(preview, input, area) {
  return h('button', { type: 'button', onclick: () => {
    finish(preview, input);
    showNotice(area, t('imp.cancelled'));
    input.focus();
  } }, t('imp.cancel'));
}

// ---- users ---------------------------------------------------------------

const USER_COLUMNS = {
  user_account: ['account', 'user_account', 'login', 'アカウント', 'アカウント名', 'ログイン名', 'ユーザーID', 'ユーザID'],
  user_name: ['name', 'user_name', 'full name', '名前', '氏名', '表示名'],
  user_ruby: ['reading', 'ruby', 'user_ruby', 'furigana', 'kana', 'ふりがな', 'フリガナ', 'よみ', '読み', 'よみがな', '読み仮名'],
  user_prefix: ['prefix', 'user_prefix', '前置き', '接頭辞', 'プレフィックス'],
  user_suffix: ['suffix', 'user_suffix', '後置き', '接尾辞', 'サフィックス', '敬称'],
  user_desc: ['description', 'desc', 'user_desc', 'note', '説明', '備考', 'メモ'],
  user_series: ['series', 'user_series', '区分'],
};
export const USER_FIELDS = Object.keys(USER_COLUMNS);

// The checks of the user rows against each other and the existing users.
// Returns [{line, cells, problems, body}] with body the user to create.
export function checkUsers(rows, map, width, existing) {
  const label = (field) => t(`f.${field}`);
  const accounts = new Map(existing.map((u) => [u.user_account, u]));
  const twice = repeated(rows, (row) => (row[map.user_account] ?? '').trim());
  return rows.map((row) => {
    const cells = cellsOf(row, map);
    const problems = [];
    if (row.length > width && row.slice(width).some((c) => c.trim() !== '')) problems.push(t('imp.extraCells'));
    for (const field of ['user_account', 'user_name']) if (!cells[field]) problems.push(t('imp.missing', { field: label(field) }));
    for (const field of Object.keys(map)) {
      if ([...cells[field]].length > MAX_TEXT) problems.push(t('imp.tooLongField', { field: label(field), max: MAX_TEXT }));
      // eslint-disable-next-line no-control-regex
      if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(cells[field])) problems.push(t('imp.control', { field: label(field) }));
    }
    const account = cells.user_account;
    if (twice.has(account)) problems.push(t('imp.twice', { lines: twice.get(account).join(', ') }));
    const known = accounts.get(account);
    if (known) problems.push(t(known.disable ? 'imp.existsDisabled' : 'imp.exists'));
    const body = {};
    for (const field of USER_FIELDS) body[field] = cells[field] ? cells[field] : null;
    return { line: row.line, cells, problems, body };
  });
}

async function usersFile(file, { area, preview, input }, onDone) {
  const read = await readFile(file);
  if (read.message) {
    showNotice(area, read.message, 'warning');
    return;
  }
  const columns = columnsOf(read.rows, { ...USER_COLUMNS, _board: ['board', '在席ボード'], _disabled: ['disabled', '無効'] },
    ['user_account', 'user_name'], (f) => t(`f.${f}`));
  if (columns.message) {
    showNotice(area, columns.message, 'warning');
    return;
  }
  let existing;
  try {
    existing = (await get('/v0/users?with_disable=1')).data.users || [];
  } catch (error) {
    showProblem(area, error, t('reg.loadFailed'));
    return;
  }
  const map = Object.fromEntries(Object.entries(columns.map).filter(([f]) => !f.startsWith('_')));
  const checked = checkUsers(columns.body, map, columns.width, existing);
  const good = checked.filter((r) => !r.problems.length);
  const bad = checked.length - good.length;
  const shown = USER_FIELDS.filter((f) => f in map).map((f) => ({ key: f, label: t(`f.${f}`) }));
  const tooMany = good.length > MAX_ROWS;
  const add = h('button', { type: 'button', class: 'primary', disabled: !good.length || tooMany,
    onclick: () => busy(add, async () => {
      try {
        await post('/v0/users', { users: good.map((r) => r.body) });
      } catch (error) {
        showProblem(area, error, t('imp.failed'), explain('import', 'users', error.status)).focus();
        return;
      }
      finish(preview, input);
      showNotice(area, [t('imp.usersAdded', { n: good.length }), bad ? t('imp.usersLeftOut', { n: bad }) : ''].join(' ').trim());
      input.focus();
      await onDone();
    }) }, t('imp.addUsers', { n: good.length }));
  preview.append(...[
    summaryLine(file, read, columns, checked.length, good.length),
    tooMany ? h('p', { class: 'alert alert-warning' }, t('imp.tooMany', { max: MAX_ROWS })) : null,
    previewTable(shown, checked),
    h('div', { class: 'toolbar import-actions' }, cancelButton(preview, input, area), add)].filter(Boolean));
}

// The import panel of the users' section; onDone reloads the list, extra(area)
// gives more controls for the panel's toolbar.
export function usersImport(extra, onDone) {
  const panel = importPanel({ key: 'users', title: t('imp.usersTitle'), hint: t('imp.usersHint'), extra,
    onFile: (file, parts) => usersFile(file, parts, onDone) });
  return panel.element;
}

// ---- special days --------------------------------------------------------

const DAY_COLUMNS = {
  date: ['date', 'day', '日付', '月日', '年月日', '国民の祝日・休日月日'],
  type: ['type', 'kind', '種類', '種別'],
  name: ['name', 'holiday', '名称', '名前', '祝日名', '国民の祝日・休日名称'],
};
const HOLIDAY_WORDS = new Set(['holiday', '祝日']);

// A type as the calendar's list shows it.
function typeWord(type) {
  if (type === 'sh') return t('cal.holiday');
  return type === '' ? t('cal.none') : type;
}

// yyyy-mm-dd of 2026-01-01, 2026/1/1, 2026.1.1 or 2026年1月1日; '' when the
// text is no date of the calendar.
export function parseDay(text) {
  const m = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?$/.exec(String(text).normalize('NFKC').trim());
  if (!m) return '';
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) return '';
  return `${m[1]}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
}

async function daysFile(file, { area, preview, input }, show) {
  const read = await readFile(file);
  if (read.message) {
    showNotice(area, read.message, 'warning');
    return;
  }
  const columns = columnsOf(read.rows, DAY_COLUMNS, ['date'], () => t('reg.calDate'));
  if (columns.message) {
    showNotice(area, columns.message, 'warning');
    return;
  }
  const { map } = columns;
  const twice = repeated(columns.body, (row) => parseDay(row[map.date] ?? ''));
  const checked = columns.body.map((row) => {
    const cells = cellsOf(row, map);
    const problems = [];
    if (row.length > columns.width && row.slice(columns.width).some((c) => c.trim() !== '')) problems.push(t('imp.extraCells'));
    const date = parseDay(cells.date);
    if (!date) problems.push(t('imp.badDate'));
    if (twice.has(date)) problems.push(t('imp.dayTwice', { lines: twice.get(date).join(', ') }));
    // Without a type column every day is a holiday; the pages' word for a
    // holiday stands for its stored type.
    let type = 'type' in map ? cells.type : 'sh';
    if (HOLIDAY_WORDS.has(type.normalize('NFKC').toLowerCase())) type = 'sh';
    if ([...type].length > MAX_TEXT) problems.push(t('imp.tooLongField', { field: t('reg.calType'), max: MAX_TEXT }));
    return { line: row.line, cells: { ...cells, date: date || cells.date, type: typeWord(type) }, problems, date, type };
  });
  const good = checked.filter((r) => !r.problems.length);
  if (!good.length) {
    preview.append(previewTable(dayColumns(map), checked));
    showNotice(area, t('imp.summary', { file: file.name, encoding: read.encoding, total: checked.length, ok: 0, bad: checked.length }), 'warning');
    return;
  }
  const dates = good.map((r) => r.date).sort();
  const from = dates[0];
  const to = dates[dates.length - 1];
  let existing;
  try {
    existing = (await get(`/v0/calendar${query({ start_date: from, end_date: to })}`)).data.calendar || [];
  } catch (error) {
    showProblem(area, error, t('reg.loadFailed'));
    return;
  }
  const before = new Map(existing.map((d) => [d.date, d.type]));
  for (const row of good) {
    if (!before.has(row.date)) row.status = t('imp.new');
    else if (before.get(row.date) === row.type) row.status = t('imp.same');
    else row.status = t('imp.changes', { type: typeWord(before.get(row.date)) });
  }
  const inFile = new Set(dates);
  const others = existing.filter((d) => !inFile.has(d.date))
    .map((d) => ({ line: null, cells: { date: d.date, type: typeWord(d.type) }, problems: [], date: d.date, type: d.type,
      className: 'import-other' }));
  const keep = h('input', { type: 'checkbox', id: 'import-keep', checked: true });
  const bad = checked.length - good.length;
  const count = () => good.length + (keep.checked ? others.length : 0);
  const store = h('button', { type: 'button', class: 'primary' });
  const holder = h('div', {});
  const draw = () => {
    for (const o of others) o.status = `${t('imp.notInFile')}: ${t(keep.checked ? 'imp.kept' : 'imp.removed')}`;
    store.textContent = t('imp.storeDays', { n: count(), from, to });
    clear(holder).append(previewTable(dayColumns(map), [...checked, ...others]));
  };
  keep.addEventListener('change', draw);
  store.addEventListener('click', () => busy(store, async () => {
    const days = [...good, ...(keep.checked ? others : [])].map((r) => ({ date: r.date, type: r.type }))
      .sort((a, b) => (a.date < b.date ? -1 : 1));
    try {
      await put(`/v0/calendar${query({ start_date: from, end_date: to })}`, { calendar: days });
    } catch (error) {
      showProblem(area, error, t('imp.failed'), explain('import', 'calendar', error.status)).focus();
      return;
    }
    finish(preview, input);
    await show(from, to);
    showNotice(area, [t('imp.daysStored', { n: days.length, from, to }), bad ? t('imp.usersLeftOut', { n: bad }) : ''].join(' ').trim());
    input.focus();
  }));
  draw();
  preview.append(...[
    summaryLine(file, read, columns, checked.length, good.length),
    others.length ? h('p', { class: 'field check' }, keep, h('label', { for: 'import-keep' }, t('imp.keepOthers'))) : null,
    holder,
    h('div', { class: 'toolbar import-actions' }, cancelButton(preview, input, area), store)].filter(Boolean));
}

function dayColumns(map) {
  return [{ key: 'date', label: t('reg.calDate') }, { key: 'type', label: t('reg.calType') },
    ...('name' in map ? [{ key: 'name', label: t('imp.name') }] : [])];
}

// The import panel of the calendar's section; show(from, to) lists a range,
// extra(area) gives more controls for the panel's toolbar.
export function daysImport(extra, show) {
  const panel = importPanel({ key: 'calendar', title: t('imp.daysTitle'), hint: t('imp.daysHint'), extra,
    onFile: (file, parts) => daysFile(file, parts, show) });
  return panel.element;
}
