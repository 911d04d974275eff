// The lobby display (/display/): read-only, no sign-in, no controls, for a
// screen on the wall. What it shows comes from the address:
//   ?tables=1,2     today's bookings per item of these reservation tables
//   &boards=1,3,2:5 these in/out boards; "2:5" is board 5 of co-host 2
//   &rotate=20      seconds per page when everything does not fit on one
//   &refresh=30     seconds between refreshes
//   &style=styleDark  a colour style (else the configured one)
//   ?item=5         the room-door view: one item large, free or busy now,
//                   the current and the next booking
// It asks again with If-None-Match, so an unchanged listing costs a 304; only
// one refresh is under way at a time, each with a time limit, and the next is
// planned when it ends. While the server is away the last data stays, with
// "last updated HH:MM"; a co-host that cannot be read keeps its boards greyed,
// with "not reachable since HH:MM".
import { addTexts, t, applyTranslations } from './i18n.js';
import { STYLES } from './config.js';
import { hhmm } from './dates.js';
import { h, clear } from './dom.js';
import { displayName } from './identity.js';
import { sinceText, todayRange, itemNow } from './boardDay.js';

addTexts({
  en: {
    'disp.title': 'Display',
    'disp.free': 'Free',
    'disp.busy': 'Busy',
    'disp.freeUntil': 'free until {time}',
    'disp.freeNow': 'free',
    'disp.freeAllDay': 'free for the rest of the day',
    'disp.busyUntil': 'busy until {time}',
    'disp.until': 'until {time}',
    'disp.next': 'Next: {range} {what}',
    'disp.noNext': 'No further booking today',
    'disp.now': 'Now',
    'disp.nextHeading': 'Next',
    'disp.range': '{from}–{to}',
    'disp.in': 'In',
    'disp.out': 'Out',
    'disp.nobody': 'Nobody on this board',
    'disp.noItems': 'No items',
    'disp.lastUpdated': 'Server not reachable – last updated {time}',
    'disp.notReachable': 'not reachable since {time}',
    'disp.page': 'Page {n} of {count}',
    'disp.nothingChosen': 'Nothing chosen to show. Add ?tables=1&boards=1 (the ids from the registry) to the address.',
    'disp.unknownItem': 'There is no item {id}.',
    'disp.unknownBoard': 'Board {id}',
    'disp.unknownTable': 'Table {id}',
  },
  ja: {
    'disp.title': '表示板',
    'disp.free': '空き',
    'disp.busy': '使用中',
    'disp.freeUntil': '{time} まで空き',
    'disp.freeNow': '空き',
    'disp.freeAllDay': '本日はこの後空き',
    'disp.busyUntil': '{time} まで使用中',
    'disp.until': '{time} まで',
    'disp.next': '次: {range} {what}',
    'disp.noNext': '本日この後の予約はありません',
    'disp.now': '現在',
    'disp.nextHeading': '次',
    'disp.range': '{from}–{to}',
    'disp.in': '在席',
    'disp.out': '不在',
    'disp.nobody': 'このボードには誰もいません',
    'disp.noItems': '項目がありません',
    'disp.lastUpdated': 'サーバーに接続できません – 最終更新 {time}',
    'disp.notReachable': '{time} から接続できません',
    'disp.page': '{count} ページ中 {n}',
    'disp.nothingChosen': '表示するものが選ばれていません。アドレスに ?tables=1&boards=1 (登録画面の番号) を付けてください。',
    'disp.unknownItem': '項目 {id} はありません。',
    'disp.unknownBoard': 'ボード {id}',
    'disp.unknownTable': '予約表 {id}',
  },
});

const TIMEOUT_MS = 10000;
const CLOCKED_OUT = 0;

function ids(text) {
  return (text || '').split(',').map((s) => s.trim()).filter((s) => /^\d+$/.test(s)).map(Number);
}

function seconds(text, fallback, least) {
  const n = Number(text);
  return text !== null && Number.isFinite(n) && n >= least ? n : fallback;
}

// The address's choices. Unusable values are left out, not guessed at.
export function readOptions(search) {
  const p = new URLSearchParams(search);
  const boards = [];
  for (const part of (p.get('boards') || '').split(',')) {
    const m = /^\s*(?:(\d+):)?(\d+)\s*$/.exec(part);
    if (m) boards.push({ host: m[1] ? Number(m[1]) : null, board: Number(m[2]) });
  }
  const item = /^\d+$/.test(p.get('item') || '') ? Number(p.get('item')) : null;
  return {
    tables: ids(p.get('tables')),
    boards,
    item,
    rotate: seconds(p.get('rotate'), 20, 3),
    refresh: seconds(p.get('refresh'), 30, 1),
    style: STYLES.includes(p.get('style')) ? p.get('style') : null,
  };
}

// Conditional reads: the last answer of each address is kept, and asked for
// again with its ETag.
class Reader {
  constructor() {
    this.cache = new Map();
  }

  async read(url, signal) {
    const known = this.cache.get(url);
    const headers = { Accept: 'application/json' };
    if (known && known.etag) headers['If-None-Match'] = known.etag;
    const response = await fetch(url, { headers, cache: 'no-store', signal });
    if (response.status === 304 && known) return known.data;
    if (!response.ok) {
      const error = new Error(`${response.status} ${response.statusText}`);
      error.status = response.status;
      throw error;
    }
    const data = await response.json();
    this.cache.set(url, { etag: response.headers.get('ETag') || '', data });
    return data;
  }
}

function enc(params) {
  return Object.entries(params).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
}

class Display {
  constructor(options) {
    this.options = options;
    this.reader = new Reader();
    this.main = document.getElementById('d-main');
    this.state = document.getElementById('d-state');
    this.pageLabel = document.getElementById('d-page');
    this.clock = document.getElementById('d-clock');
    this.data = null; // the last data read in full
    this.updatedAt = null;
    this.away = false;
    this.remote = new Map(); // host_id -> {name, boards, attendance, failedSince}
    this.page = 0;
    this.refreshes = 0;
  }

  async start() {
    this.tick();
    setInterval(() => this.tick(), 1000);
    await this.refresh();
    setInterval(() => this.turnPage(), this.options.rotate * 1000);
  }

  tick() {
    const now = new Date();
    this.clock.textContent = hhmm(now);
    this.clock.setAttribute('datetime', now.toISOString());
    // "Now" and "next" move with the minute even without new data.
    if (this.data && this.minute !== now.getMinutes()) {
      this.minute = now.getMinutes();
      this.render();
    }
  }

  // One refresh at a time: the next is planned when this one has ended.
  async refresh() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), TIMEOUT_MS);
    try {
      this.data = await this.load(controller.signal);
      this.updatedAt = new Date();
      this.away = false;
    } catch {
      this.away = true;
    } finally {
      clearTimeout(timer);
    }
    this.refreshes += 1;
    document.body.dataset.refreshes = String(this.refreshes);
    this.render();
    setTimeout(() => this.refresh(), this.options.refresh * 1000);
  }

  async load(signal) {
    const o = this.options;
    const range = todayRange();
    const read = (url) => this.reader.read(url, signal);
    const config = await read('/v0/configuration?items=Server%20name,Color%20style');
    const data = { config: Object.fromEntries(((config && config.config) || []).map((c) => [c.item, c.value])), tables: [], boards: [] };
    let tableIds = o.tables;
    let itemId = null;
    if (o.item !== null) {
      itemId = o.item;
      // The item's table: the first table in use that holds it.
      const all = (await read('/v0/tables')).tables || [];
      tableIds = [];
      for (const table of all) {
        const items = (await read(`/v0/items?table_id=${table.table_id}`)).items || [];
        if (items.some((i) => i.item_id === itemId)) {
          tableIds = [table.table_id];
          break;
        }
      }
    }
    if (tableIds.length) {
      const tables = (await read('/v0/tables')).tables || [];
      for (const id of tableIds) {
        const table = tables.find((x) => x.table_id === id);
        const items = (await read(`/v0/items?table_id=${id}`)).items || [];
        const bookings = (await read(`/v0/reservations?${enc({ table_id: id, ...range })}`)).reservations || [];
        data.tables.push({ id, name: table ? table.table_name : t('disp.unknownTable', { id }), items, bookings });
      }
    }
    data.item = itemId;
    const local = o.boards.filter((b) => b.host === null);
    if (local.length) {
      const boards = (await read('/v0/inoutboards')).inoutboards || [];
      const attendance = (await read('/v0/attendance')).attendance || [];
      for (const { board } of local) {
        const b = boards.find((x) => x.board_id === board);
        if (!b) continue;
        data.boards.push({ host: null, id: board, name: b.board_name, rows: attendance.filter((a) => a.board_id === board) });
      }
    }
    const hosts = [...new Set(o.boards.filter((b) => b.host !== null).map((b) => b.host))];
    if (hosts.length) {
      const list = (await read('/v0/co_hosts')).co_hosts || [];
      for (const hostId of hosts) {
        const host = list.find((x) => x.host_id === hostId);
        if (!host) continue;
        await this.loadCoHost(host, read);
        const entry = this.remote.get(hostId);
        for (const { board } of o.boards.filter((x) => x.host === hostId)) {
          const b = entry.boards.find((x) => x.board_id === board);
          if (!b) continue;
          data.boards.push({
            host: host.host_name, id: board, name: b.board_name, failedSince: entry.failedSince,
            rows: entry.attendance.filter((a) => a.board_id === board),
          });
        }
      }
    }
    return data;
  }

  // A co-host that cannot be read keeps what it showed last, marked with
  // the time of the first failure in a row.
  async loadCoHost(host, read) {
    const last = this.remote.get(host.host_id) || { boards: [], attendance: [], failedSince: null };
    try {
      const q = `host_id=${host.host_id}`;
      const boards = (await read(`/v0/co_hosts/inoutboards?${q}`)).inoutboards || [];
      const attendance = (await read(`/v0/co_hosts/attendance?${q}`)).attendance || [];
      this.remote.set(host.host_id, { boards, attendance, failedSince: null });
    } catch (error) {
      if (error.name === 'AbortError') throw error;
      this.remote.set(host.host_id, { ...last, failedSince: last.failedSince || new Date() });
    }
  }

  render() {
    const data = this.data;
    const style = this.options.style || (data && STYLES.includes(data.config['Color style']) ? data.config['Color style'] : STYLES[0]);
    document.documentElement.dataset.style = style;
    if (data) {
      const given = (data.config['Server name'] || '').trim();
      const name = given && given !== 'index' ? given : 'Kavreno';
      document.title = `${name} – ${t('disp.title')}`;
      for (const el of document.querySelectorAll('[data-server-name]')) el.textContent = name;
    }
    clear(this.state);
    document.body.classList.toggle('away', this.away);
    if (this.away) {
      this.state.append(h('span', { class: 'd-away' },
        t('disp.lastUpdated', { time: this.updatedAt ? hhmm(this.updatedAt) : '--:--' })));
    }
    if (!data) return;
    if (this.options.item !== null) {
      this.renderDoor(data);
      return;
    }
    const blocks = [...data.tables.map((x) => this.tableBlock(x)), ...data.boards.map((x) => this.boardBlock(x))];
    if (!blocks.length) blocks.push(h('p', { class: 'd-empty' }, t('disp.nothingChosen')));
    this.layout(blocks);
  }

  tableBlock(table) {
    const now = new Date();
    const rows = table.items.map((item) => {
      const { current, next, freeUntil } = itemNow(table.bookings.filter((b) => b.item_id === item.item_id), now);
      const state = current
        ? h('span', { class: 'd-state-busy' }, t('disp.busyUntil', { time: hhmm(current.end) }))
        : h('span', { class: 'd-state-free' }, freeUntil ? t('disp.freeUntil', { time: hhmm(freeUntil) }) : t('disp.freeNow'));
      return h('li', { class: `d-item ${current ? 'busy' : 'free'}`, dataset: { itemId: item.item_id } },
        h('span', { class: 'd-name' }, item.item_name),
        state,
        h('span', { class: 'd-what' }, current ? this.what(current) : ''),
        h('span', { class: 'd-next' }, next
          ? t('disp.next', { range: this.range(next), what: this.what(next) }) : ''));
    });
    if (!rows.length) rows.push(h('li', { class: 'd-item d-empty' }, t('disp.noItems')));
    return h('section', { class: 'd-block d-table', dataset: { tableId: table.id } },
      h('h2', {}, table.name), h('ul', { class: 'd-rows' }, rows));
  }

  boardBlock(board) {
    const now = new Date();
    const rows = board.rows.map((row) => {
      const isIn = row.clock_status !== CLOCKED_OUT;
      return h('li', { class: `d-person ${isIn ? 'in' : 'out'}`, dataset: { userId: row.user_id } },
        h('span', { class: 'd-name' }, displayName(row)),
        h('span', { class: 'd-status' }, h('span', { class: 'd-dot', 'aria-hidden': 'true' }),
          isIn ? t('disp.in') : t('disp.out'), ' ', h('span', { class: 'd-since' }, sinceText(row, now))),
        h('span', { class: 'd-where' }, [row.whereabouts, row.description].filter(Boolean).join(' · ')));
    });
    if (!rows.length) rows.push(h('li', { class: 'd-person d-empty' }, t('disp.nobody')));
    const stale = board.failedSince;
    return h('section', { class: `d-block d-board${board.host ? ' remote' : ''}${stale ? ' stale' : ''}`, dataset: { boardId: board.id } },
      h('h2', {}, board.name, board.host ? h('span', { class: 'd-host' }, board.host) : null,
        stale ? h('span', { class: 'd-unreachable' }, t('disp.notReachable', { time: hhmm(stale) })) : null),
      h('ul', { class: 'd-rows d-people' }, rows));
  }

  what(booking) {
    return [booking.reservation_desc, booking.user_name].filter(Boolean).join(' – ');
  }

  range(booking) {
    return t('disp.range', { from: hhmm(booking.start), to: hhmm(booking.end) });
  }

  // Fills pages top to bottom; a block that does not fit on a page of its
  // own is split between its rows.
  layout(blocks) {
    clear(this.main);
    const pages = [];
    const newPage = () => {
      const page = h('div', { class: 'd-pageview' });
      this.main.append(page);
      pages.push(page);
      return page;
    };
    const overflows = (page) => page.scrollHeight > page.clientHeight + 1;
    let page = newPage();
    for (const block of blocks) {
      page.append(block);
      if (!overflows(page)) continue;
      if (page.children.length > 1) {
        block.remove();
        page = newPage();
        page.append(block);
      }
      // Split: move rows from the end to a continued block on a new page.
      let current = block;
      while (overflows(page)) {
        const list = current.querySelector('.d-rows');
        if (!list || list.children.length < 2) break;
        const rest = current.cloneNode(false);
        rest.classList.add('continued');
        rest.append(current.querySelector('h2').cloneNode(true));
        const restList = list.cloneNode(false);
        rest.append(restList);
        while (overflows(page) && list.children.length > 1) restList.prepend(list.lastElementChild);
        page = newPage();
        page.append(rest);
        current = rest;
      }
    }
    this.pages = pages;
    if (this.page >= pages.length) this.page = 0;
    this.showPage();
  }

  showPage() {
    const pages = this.pages || [];
    pages.forEach((p, i) => { p.hidden = i !== this.page; });
    this.pageLabel.textContent = pages.length > 1 ? t('disp.page', { n: this.page + 1, count: pages.length }) : '';
  }

  turnPage() {
    if (!this.pages || this.pages.length < 2) return;
    this.page = (this.page + 1) % this.pages.length;
    this.showPage();
  }

  // The room-door view: one item, large.
  renderDoor(data) {
    clear(this.main);
    this.pageLabel.textContent = '';
    const table = data.tables[0];
    const item = table && table.items.find((i) => i.item_id === data.item);
    if (!item) {
      this.main.append(h('p', { class: 'd-empty' }, t('disp.unknownItem', { id: data.item })));
      return;
    }
    const now = new Date();
    const { current, next, freeUntil } = itemNow(table.bookings.filter((b) => b.item_id === item.item_id), now);
    const line = current ? t('disp.until', { time: hhmm(current.end) })
      : freeUntil ? t('disp.freeUntil', { time: hhmm(freeUntil) }) : t('disp.freeAllDay');
    this.main.append(h('section', { class: `d-door ${current ? 'busy' : 'free'}`, dataset: { itemId: item.item_id } },
      h('h2', { class: 'd-door-name' }, item.item_name),
      h('p', { class: 'd-door-state' }, current ? t('disp.busy') : t('disp.free')),
      h('p', { class: 'd-door-until' }, line),
      current ? h('div', { class: 'd-door-current' }, h('h3', {}, t('disp.now')),
        h('p', {}, this.range(current), ' ', this.what(current))) : null,
      h('div', { class: 'd-door-next' }, h('h3', {}, t('disp.nextHeading')),
        h('p', {}, next ? [this.range(next), ' ', this.what(next)] : t('disp.noNext')))));
  }
}

applyTranslations(document);
const options = readOptions(location.search);
if (options.style) document.documentElement.dataset.style = options.style;
new Display(options).start();
