// The registry's display composer: the address of a lobby display (/display/)
// put together from checkboxes of tables and boards and a few options, with
// a live preview of what the screen will show.
import { get, query } from './api.js';
import { h, clear, showProblem } from './dom.js';
import { t, addTexts } from './i18n.js';
import { STYLES } from './config.js';

addTexts({
  en: {
    'dc.title': 'Display',
    'dc.intro': 'A screen in the lobby or beside a room door shows today\'s bookings and the boards, read-only. Choose what it shows, then open the address on that screen (full screen, F11).',
    'dc.tables': 'Reservation tables', 'dc.boards': 'In/out boards', 'dc.options': 'Options',
    'dc.rotate': 'Seconds per page (when not everything fits)', 'dc.refresh': 'Seconds between refreshes',
    'dc.style': 'Colour style', 'dc.styleConfigured': 'as configured',
    'dc.door': 'Room-door view: one item large instead', 'dc.noDoor': 'none (tables and boards above)',
    'dc.address': 'Address of the display', 'dc.copy': 'Copy', 'dc.copied': 'Copied.', 'dc.open': 'Open the display',
    'dc.preview': 'Preview', 'dc.previewTitle': 'Preview of the display', 'dc.none': 'none',
  },
  ja: {
    'dc.title': '表示板',
    'dc.intro': 'ロビーや会議室の入口の画面に、今日の予約とボードを表示します（閲覧のみ）。表示する内容を選び、そのアドレスを画面のブラウザーで開いてください（全画面は F11）。',
    'dc.tables': '予約表', 'dc.boards': '在席ボード', 'dc.options': 'オプション',
    'dc.rotate': '1 ページの秒数（1 画面に収まらないとき）', 'dc.refresh': '更新の間隔（秒）',
    'dc.style': '配色', 'dc.styleConfigured': '設定どおり',
    'dc.door': '入口表示：1 つのアイテムを大きく表示', 'dc.noDoor': 'なし（上の予約表とボード）',
    'dc.address': '表示板のアドレス', 'dc.copy': 'コピー', 'dc.copied': 'コピーしました。', 'dc.open': '表示板を開く',
    'dc.preview': 'プレビュー', 'dc.previewTitle': '表示板のプレビュー', 'dc.none': 'なし',
  },
});

const DEFAULT_ROTATE = 20;
const DEFAULT_REFRESH = 30;

// The display's address for the choices: {tables, boards, item, rotate,
// refresh, style}; a value at its default is left out.
export function displayUrl(origin, { tables = [], boards = [], item = null, rotate = DEFAULT_ROTATE, refresh = DEFAULT_REFRESH, style = '' }) {
  const params = [];
  if (item) params.push(`item=${item}`);
  else {
    if (tables.length) params.push(`tables=${tables.join(',')}`);
    if (boards.length) params.push(`boards=${boards.join(',')}`);
    if (rotate !== DEFAULT_ROTATE) params.push(`rotate=${rotate}`);
  }
  if (refresh !== DEFAULT_REFRESH) params.push(`refresh=${refresh}`);
  if (style) params.push(`style=${encodeURIComponent(style)}`);
  return `${origin}/display/${params.length ? `?${params.join('&')}` : ''}`;
}

export function displayComposerSection(main) {
  const messages = h('div', { class: 'area-messages' });
  const tableBox = h('fieldset', { class: 'dc-choices' }, h('legend', {}, t('dc.tables')));
  const boardBox = h('fieldset', { class: 'dc-choices' }, h('legend', {}, t('dc.boards')));
  const rotate = h('input', { type: 'number', id: 'dc-rotate', min: 3, max: 600, value: DEFAULT_ROTATE });
  const refresh = h('input', { type: 'number', id: 'dc-refresh', min: 1, max: 600, value: DEFAULT_REFRESH });
  const style = h('select', { id: 'dc-style' }, h('option', { value: '' }, t('dc.styleConfigured')),
    ...STYLES.map((s) => h('option', { value: s }, t(`style.${s}`))));
  const door = h('select', { id: 'dc-door' }, h('option', { value: '' }, t('dc.noDoor')));
  const address = h('input', { type: 'text', id: 'dc-address', readonly: true, spellcheck: 'false', class: 'dc-address' });
  const status = h('span', { role: 'status', class: 'dc-status' });
  const open = h('a', { href: '/display/', target: '_blank', rel: 'noopener', class: 'button-link' }, t('dc.open'));
  const frame = h('iframe', { class: 'dc-frame', title: t('dc.previewTitle'), src: 'about:blank', tabindex: '-1' });
  let shown = '';

  const checked = (box) => [...box.querySelectorAll('input[type=checkbox]:checked')].map((c) => Number(c.value));
  const whole = (input, least, fallback) => {
    const n = Number(input.value);
    return Number.isInteger(n) && n >= least ? n : fallback;
  };
  function update() {
    const url = displayUrl(location.origin, {
      tables: checked(tableBox), boards: checked(boardBox), item: door.value ? Number(door.value) : null,
      rotate: whole(rotate, 3, DEFAULT_ROTATE), refresh: whole(refresh, 1, DEFAULT_REFRESH), style: style.value,
    });
    // The door view shows one item: the checkboxes then do not count.
    for (const c of [...tableBox.querySelectorAll('input'), ...boardBox.querySelectorAll('input'), rotate]) c.disabled = Boolean(door.value);
    address.value = url;
    open.href = url;
    status.textContent = '';
    if (url !== shown) {
      shown = url;
      frame.src = url;
    }
  }
  async function copy() {
    address.select();
    try {
      await navigator.clipboard.writeText(address.value);
    } catch {
      document.execCommand('copy');
    }
    status.textContent = t('dc.copied');
  }
  const check = (name, value, label) => h('label', { class: 'check', for: `${name}-${value}` },
    h('input', { type: 'checkbox', id: `${name}-${value}`, value }), label);

  async function load() {
    try {
      const [tables, boards] = await Promise.all([get('/v0/tables'), get('/v0/inoutboards')]);
      const tableList = (tables.data && tables.data.tables) || [];
      const boardList = (boards.data && boards.data.inoutboards) || [];
      tableBox.append(...(tableList.length ? tableList.map((tb) => check('dc-table', tb.table_id, tb.table_name)) : [h('p', { class: 'hint' }, t('dc.none'))]));
      boardBox.append(...(boardList.length ? boardList.map((b) => check('dc-board', b.board_id, b.board_name)) : [h('p', { class: 'hint' }, t('dc.none'))]));
      const items = await Promise.all(tableList.map(async (tb) => ({
        table: tb, items: ((await get(`/v0/items${query({ table_id: tb.table_id })}`)).data || {}).items || [] })));
      for (const { table, items: list } of items) {
        if (list.length) door.append(h('optgroup', { label: table.table_name }, ...list.map((i) => h('option', { value: i.item_id }, i.item_name))));
      }
    } catch (error) {
      showProblem(messages, error, t('dc.title'));
    }
    update();
  }

  main.append(h('section', { class: 'panel display-composer', id: 'display-composer' },
    h('h2', {}, t('dc.title')),
    h('p', { class: 'hint' }, t('dc.intro')),
    messages,
    h('form', { class: 'dc-form', onchange: update, oninput: update, onsubmit: (e) => e.preventDefault() },
      tableBox, boardBox,
      h('fieldset', { class: 'dc-options' }, h('legend', {}, t('dc.options')),
        h('label', { for: 'dc-rotate' }, t('dc.rotate'), rotate),
        h('label', { for: 'dc-refresh' }, t('dc.refresh'), refresh),
        h('label', { for: 'dc-style' }, t('dc.style'), style),
        h('label', { for: 'dc-door' }, t('dc.door'), door)),
      h('label', { for: 'dc-address', class: 'dc-address-label' }, t('dc.address'), address),
      h('div', { class: 'dc-actions' }, h('button', { type: 'button', onclick: copy }, t('dc.copy')), open, status)),
    h('h3', {}, t('dc.preview')),
    h('div', { class: 'dc-preview' }, frame)));
  load();
}
