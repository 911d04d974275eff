// "Subscribe": the address of a calendar feed (a reservation table's whole,
// one item of it, one person's bookings on it, or one person's bookings on
// every table) to paste into a calendar application, and the same as a
// webcal:// link that opens one.
import { get, query } from './api.js';
import { h, clear } from './dom.js';
import { addTexts, t } from './i18n.js';

addTexts({
  en: {
    'sub.open': 'Subscribe',
    'sub.title': 'Subscribe in a calendar application',
    'sub.table': 'Reservation table',
    'sub.scope': 'Which bookings',
    'sub.whole': 'All bookings of the table',
    'sub.item': 'One item',
    'sub.itemChoice': 'Item',
    'sub.mine': 'Only my bookings',
    'sub.everywhere': 'All my bookings, on every table',
    'sub.everywhereSignedOut': 'All my bookings, on every table (tell us who you are first)',
    'sub.mineSignedOut': 'Only my bookings (tell us who you are first)',
    'sub.url': 'Address to paste into the calendar application',
    'sub.copy': 'Copy',
    'sub.copied': 'Copied.',
    'sub.webcal': 'Open in the calendar application',
    'sub.help': 'In the calendar application choose "Subscribe to calendar" or "Add calendar from URL" and paste the address. It shows the bookings from 30 days back on and reads them again by itself from time to time; changes here appear there after its next read. Anyone who has the address can read these bookings.',
  },
  ja: {
    'sub.open': '購読',
    'sub.title': 'カレンダーアプリで購読する',
    'sub.table': '予約表',
    'sub.scope': '対象の予約',
    'sub.whole': 'この予約表のすべての予約',
    'sub.item': '1つのアイテム',
    'sub.itemChoice': 'アイテム',
    'sub.mine': '自分の予約だけ',
    'sub.everywhere': 'すべての予約表の自分の予約',
    'sub.everywhereSignedOut': 'すべての予約表の自分の予約（先にページ上部で名乗ってください）',
    'sub.mineSignedOut': '自分の予約だけ（先にページ上部で名乗ってください）',
    'sub.url': 'カレンダーアプリに貼り付けるアドレス',
    'sub.copy': 'コピー',
    'sub.copied': 'コピーしました。',
    'sub.webcal': 'カレンダーアプリで開く',
    'sub.help': 'カレンダーアプリで「カレンダーを購読」や「URL でカレンダーを追加」を選び、このアドレスを貼り付けてください。30 日前からの予約が表示され、アプリが時々自分で読み直します（ここでの変更は次の読み直しで反映されます）。アドレスを知っている人は誰でもこの予約を読めます。',
  },
});

// The feed's address for a table and what it narrows to; without a table,
// one person's over every table.
export function feedUrl(origin, { tableId, itemId, userId }) {
  return `${origin}/v0/reservations.ics${query({ table_id: tableId || null, item_id: itemId || null, user_id: userId || null })}`;
}

// webcal:// in place of http:// or https://: calendar applications open it
// as a subscription (and ask over HTTPS where the page came over it).
export function webcalUrl(url) {
  return url.replace(/^https?:\/\//, 'webcal://');
}

let dialogCount = 0;

// A "Subscribe" button with its dialog. context() gives {tables, tableId,
// items, user, mine}: the tables to choose from, the one shown, its items,
// the signed-in person and which bookings come chosen (mine: 'table' for the
// person's on the table, 'everywhere' for the person's on every table).
export function subscribeButton(context, attrs = {}) {
  const id = `sub${++dialogCount}`;
  const tableSelect = h('select', { id: `${id}-table` });
  const itemSelect = h('select', { id: `${id}-item`, 'aria-label': t('sub.itemChoice') });
  const radio = (value) => h('input', { type: 'radio', name: `${id}-scope`, value, id: `${id}-${value}` });
  const scopes = { whole: radio('whole'), item: radio('item'), mine: radio('mine'), everywhere: radio('everywhere') };
  const mineLabel = h('span', {});
  const everywhereLabel = h('span', {});
  const url = h('input', { type: 'text', id: `${id}-url`, readonly: true, class: 'sub-url', spellcheck: 'false' });
  const webcal = h('a', { class: 'sub-webcal', href: '#' }, t('sub.webcal'));
  const status = h('span', { class: 'sub-status', role: 'status' });
  let ctx = null;

  function update() {
    const tableId = Number(tableSelect.value);
    const scope = Object.keys(scopes).find((k) => scopes[k].checked) || 'whole';
    itemSelect.disabled = scope !== 'item';
    tableSelect.disabled = scope === 'everywhere';
    const address = feedUrl(location.origin, {
      tableId: scope === 'everywhere' ? null : tableId,
      itemId: scope === 'item' ? Number(itemSelect.value) : null,
      userId: (scope === 'mine' || scope === 'everywhere') && ctx.user ? ctx.user.user_id : null,
    });
    url.value = address;
    webcal.href = webcalUrl(address);
    status.textContent = '';
  }

  async function loadItems() {
    const tableId = Number(tableSelect.value);
    let items = tableId === ctx.tableId ? ctx.items : null;
    if (!items) {
      try {
        items = ((await get(`/v0/items${query({ table_id: tableId })}`)).data || {}).items || [];
      } catch {
        items = [];
      }
    }
    if (tableId !== Number(tableSelect.value)) return;
    clear(itemSelect).append(...items.map((i) => h('option', { value: i.item_id }, i.item_name)));
    scopes.item.disabled = !items.length;
    if (!items.length && scopes.item.checked) scopes.whole.checked = true;
    update();
  }

  async function copy() {
    url.select();
    try {
      await navigator.clipboard.writeText(url.value);
    } catch {
      // Pages over plain HTTP have no clipboard API: the older way.
      document.execCommand('copy');
    }
    status.textContent = t('sub.copied');
  }

  const dialog = h('dialog', { class: 'dialog subscribe-dialog', 'aria-labelledby': `${id}-title`, dataset: { testid: 'subscribe' } },
    h('form', { method: 'dialog', onchange: (e) => { update(); if (e.target === tableSelect) loadItems(); } },
      h('h3', { id: `${id}-title`, tabindex: '-1' }, t('sub.title')),
      h('label', { for: `${id}-table` }, t('sub.table'), tableSelect),
      h('fieldset', { class: 'sub-scope' }, h('legend', {}, t('sub.scope')),
        h('label', { class: 'check', for: `${id}-whole` }, scopes.whole, t('sub.whole')),
        h('span', { class: 'sub-item-row' }, h('label', { class: 'check', for: `${id}-item` }, scopes.item, t('sub.item')), itemSelect),
        h('label', { class: 'check', for: `${id}-mine` }, scopes.mine, mineLabel),
        h('label', { class: 'check', for: `${id}-everywhere` }, scopes.everywhere, everywhereLabel)),
      h('label', { for: `${id}-url` }, t('sub.url'), url),
      h('div', { class: 'sub-actions' },
        h('button', { type: 'button', onclick: copy }, t('sub.copy')), status, webcal),
      h('p', { class: 'hint' }, t('sub.help')),
      h('div', { class: 'dialog-buttons' }, h('button', { type: 'submit' }, t('close')))));
  // The item radio's label names the select beside it too.
  scopes.item.id = `${id}-item-scope`;
  dialog.querySelector(`label[for="${id}-item"]`).setAttribute('for', `${id}-item-scope`);

  async function open() {
    ctx = context();
    clear(tableSelect).append(...ctx.tables.map((tb) => h('option', { value: tb.table_id }, tb.table_name)));
    if (!ctx.tables.length) return;
    tableSelect.value = String(ctx.tableId || ctx.tables[0].table_id);
    scopes.mine.disabled = !ctx.user;
    scopes.everywhere.disabled = !ctx.user;
    mineLabel.textContent = ctx.user ? t('sub.mine') : t('sub.mineSignedOut');
    everywhereLabel.textContent = ctx.user ? t('sub.everywhere') : t('sub.everywhereSignedOut');
    const chosen = ctx.user && ctx.mine === 'everywhere' ? 'everywhere' : ctx.user && ctx.mine ? 'mine' : 'whole';
    scopes[chosen].checked = true;
    dialog.showModal();
    dialog.querySelector('h3').focus();
    await loadItems();
  }

  const button = h('button', { type: 'button', class: 'subscribe', onclick: open, ...attrs }, t('sub.open'));
  return h('span', { class: 'subscribe-wrap' }, button, dialog);
}
