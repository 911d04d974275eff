// One person's attendance over a month, from the history of changes: every
// clock-in, clock-out and change of whereabouts or note with its time, and
// the month as CSV.
import { get, query } from './api.js';
import { h, clear, showProblem, busy } from './dom.js';
import { t, lang, addTexts } from './i18n.js';
import { formatDateTime, iso } from './dates.js';
import { downloadCsv } from './csv.js';

addTexts({
  en: {
    'am.open': 'Month', 'am.openLabel': 'Attendance of {name} over a month',
    'am.title': 'Attendance of {name}', 'am.month': 'Month', 'am.csv': 'Export CSV', 'am.close': 'Close',
    'am.when': 'When', 'am.status': 'Status', 'am.where': 'Whereabouts', 'am.note': 'Note', 'am.by': 'Changed by (declared)',
    'am.in': 'in', 'am.out': 'out', 'am.removed': 'taken off the board', 'am.none': 'No changes in this month.',
  },
  ja: {
    'am.open': '月間', 'am.openLabel': '{name} の月間の出退',
    'am.title': '{name} の出退', 'am.month': '月', 'am.csv': 'CSV 出力', 'am.close': '閉じる',
    'am.when': '日時', 'am.status': '状態', 'am.where': '行き先', 'am.note': 'メモ', 'am.by': '変更者 (申告)',
    'am.in': '在席', 'am.out': '不在', 'am.removed': '掲示板から外れた', 'am.none': 'この月の変更はありません。',
  },
});

const monthText = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;

// The attendance records of the user in the month ("yyyy-mm"), oldest first.
export async function monthRecords(userId, month) {
  const [y, m] = month.split('-').map(Number);
  const start = new Date(y, m - 1, 1);
  const end = new Date(new Date(y, m, 1).getTime() - 1);
  const all = [];
  let before;
  for (let page = 0; page < 20; ++page) {
    const answer = await get(`/v0/history${query({ resource: 'attendance', id: userId, start_datetime: iso(start), end_datetime: iso(end), limit: 1000, before })}`);
    all.push(...answer.data.history);
    if (!answer.data.more || !answer.data.history.length) break;
    before = answer.data.history[answer.data.history.length - 1].history_id;
  }
  return all.reverse();
}

// One line per record: when, status, whereabouts, note, declared account.
export function monthLines(records) {
  return records.map((r) => {
    const row = r.after || {};
    const status = !r.after ? t('am.removed') : row.clock_status ? t('am.in') : t('am.out');
    return { when: r.changed_at, status, where: row.whereabouts || '', note: row.description || '', by: r.account || '' };
  });
}

function monthRows(lines) {
  return [['changed_at', 'status', 'whereabouts', 'note', 'account'], ...lines.map((l) => [l.when, l.status, l.where, l.note, l.by])];
}

// The button that opens the month of row's person.
export function attendanceMonthButton(row, name) {
  const button = h('button', { type: 'button', class: 'month-button', 'aria-label': t('am.openLabel', { name }),
    onclick: () => openMonth(row.user_id, name) }, t('am.open'));
  return button;
}

function openMonth(userId, name) {
  const month = h('input', { type: 'month', id: 'am-month', value: monthText(new Date()) });
  const messages = h('div', { class: 'dialog-messages' });
  const body = h('tbody', { role: 'rowgroup' });
  let lines = [];
  const show = async () => {
    try {
      lines = monthLines(await monthRecords(userId, month.value));
      clear(body);
      for (const l of lines) {
        // Each cell names its column, for the stacked rows of a narrow screen.
        const cell = (key, text, cls) => h('td', { role: 'cell', class: cls, dataset: { label: t(key) } }, text);
        body.append(h('tr', { role: 'row' }, cell('am.when', formatDateTime(new Date(l.when), lang()), 'am-when'),
          cell('am.status', l.status, 'am-status'), cell('am.where', l.where, 'am-where'), cell('am.note', l.note, 'am-note'),
          cell('am.by', l.by, 'am-by')));
      }
      if (!lines.length) body.append(h('tr', { role: 'row' }, h('td', { role: 'cell', colspan: 5 }, t('am.none'))));
      clear(messages);
    } catch (error) {
      showProblem(messages, error, t('am.title', { name }));
    }
  };
  const exportButton = h('button', { type: 'button', onclick: () => busy(exportButton, async () => {
    await show();
    downloadCsv(`attendance-${userId}-${month.value}.csv`, monthRows(lines));
  }) }, t('am.csv'));
  const dialog = h('dialog', { class: 'dialog attendance-month', 'aria-labelledby': 'am-title' },
    h('h3', { id: 'am-title' }, t('am.title', { name })),
    h('label', { for: 'am-month' }, t('am.month'), month),
    messages,
    // Roles stated: a narrow screen shows the rows stacked (CSS), which
    // would otherwise cost the table its meaning to screen readers.
    h('table', { class: 'history-table am-table', role: 'table' },
      h('thead', { role: 'rowgroup' }, h('tr', { role: 'row' },
        ['am.when', 'am.status', 'am.where', 'am.note', 'am.by'].map((k) => h('th', { role: 'columnheader', scope: 'col' }, t(k))))),
      body),
    h('div', { class: 'dialog-buttons' }, exportButton,
      h('button', { type: 'button', onclick: () => dialog.close() }, t('am.close'))));
  month.addEventListener('change', show);
  dialog.addEventListener('close', () => dialog.remove());
  document.body.append(dialog);
  dialog.showModal();
  show();
}
