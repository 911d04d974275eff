// A search box over the lists of the registry section on show: rows that do
// not hold every typed word are hidden as the person types, and how many
// are shown is announced politely. Letter case, full and half width and
// hiragana and katakana do not matter. The users' section also filters by
// the board a user is placed on.
import { get } from './api.js';
import { h } from './dom.js';
import { addTexts, t } from './i18n.js';

addTexts({
  en: {
    'search.label': 'Search the list',
    'search.count': '{shown} of {total} rows shown',
    'search.board': 'Board',
    'search.anyBoard': 'All users',
    'search.noBoard': 'On no board',
  },
  ja: {
    'search.label': '一覧を検索',
    'search.count': '{total} 行中 {shown} 行を表示',
    'search.board': '在席ボード',
    'search.anyBoard': 'すべての利用者',
    'search.noBoard': 'どのボードにもいない',
  },
});

const ROWS = '[data-list] > .list-row, [data-list] > .cal-row';

// The text a search looks through: width folded, lower case, katakana as
// hiragana.
export function searchKey(text) {
  return String(text).normalize('NFKC').toLowerCase()
    .replace(/[\u30a1-\u30f6]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0x60));
}

function rowText(row) {
  const parts = [row.textContent];
  for (const input of row.querySelectorAll('input:not([type=checkbox])')) parts.push(input.value);
  for (const select of row.querySelectorAll('select')) {
    const option = select.options[select.selectedIndex];
    if (option) parts.push(option.textContent, option.value);
  }
  return searchKey(parts.join(' '));
}

// Adds the search box to the top of section when it has lists.
export function addSearch(section) {
  if (!section.querySelector('[data-list]')) return;
  const input = h('input', { type: 'search', id: 'registry-search', autocomplete: 'off', spellcheck: 'false' });
  const count = h('p', { class: 'search-count', role: 'status', 'aria-live': 'polite' });
  let boardOf = null; // user_id -> board_id, when filtering by board
  let board = '';
  let announce = 0;

  const apply = () => {
    const words = searchKey(input.value).split(/\s+/).filter(Boolean);
    let shown = 0;
    let total = 0;
    for (const row of section.querySelectorAll(ROWS)) {
      let fits = words.every((w) => rowText(row).includes(w));
      if (fits && board !== '' && boardOf && row.closest('[data-list=users]')) {
        const on = boardOf.get(Number(row.dataset.id));
        fits = board === 'none' ? on === undefined : on === Number(board);
      }
      if (row.hidden !== !fits) row.hidden = !fits;
      total++;
      if (fits) shown++;
    }
    const filtering = words.length > 0 || board !== '';
    const text = filtering ? t('search.count', { shown, total }) : '';
    // Announced once the typing pauses.
    clearTimeout(announce);
    announce = setTimeout(() => {
      if (count.textContent !== text) count.textContent = text;
    }, 350);
  };

  input.addEventListener('input', apply);
  const bar = h('form', { class: 'search-bar', role: 'search', onsubmit: (e) => e.preventDefault() },
    h('div', { class: 'field' }, h('label', { for: 'registry-search' }, t('search.label')), input));

  if (section.querySelector('[data-list=users]')) {
    const select = h('select', { id: 'registry-board', name: 'board' },
      h('option', { value: '' }, t('search.anyBoard')), h('option', { value: 'none' }, t('search.noBoard')));
    select.addEventListener('change', () => {
      board = select.value;
      apply();
    });
    bar.append(h('div', { class: 'field' }, h('label', { for: 'registry-board' }, t('search.board')), select));
    Promise.all([get('/v0/attendance?with_disable=1'), get('/v0/inoutboards?with_disable=1')]).then(([attendance, boards]) => {
      boardOf = new Map((attendance.data.attendance || []).map((a) => [a.user_id, a.board_id]));
      for (const b of boards.data.inoutboards || []) select.append(h('option', { value: b.board_id }, b.board_name));
      apply();
    }).catch(() => {
      // Without the boards the filter offers "All users" only.
    });
  }
  bar.append(count);
  section.prepend(bar);

  // Lists are drawn again after every change: the filter follows them.
  const observer = new MutationObserver((records) => {
    if (!bar.isConnected) {
      observer.disconnect();
      return;
    }
    if (records.some((r) => !bar.contains(r.target))) apply();
  });
  observer.observe(section, { childList: true, subtree: true });
}
