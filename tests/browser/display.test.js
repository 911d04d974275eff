// The lobby display at 1920×1080: a booking running now and a board with
// "in since", an unchanged board costing a 304 on the next refresh with never
// two refreshes at once; the room-door view; a co-host that goes away keeps
// its board greyed with "not reachable since"; the server going away leaves
// the last data with "last updated"; every style keeps its contrast; a free
// room's next booking in full; the registry's display composer.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, createBoard, placeOnBoard, load } from './support/fixtures.js';
import { contrast, axeFindings } from './support/look.js';

const STYLES = ['styleGreen', 'styleBlue', 'styleOrange', 'styleDark'];
// HH:MM and the date as the browser (Asia/Tokyo) shows them.
const hhmm = (d) => new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Tokyo', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);
const day = (d) => d.toLocaleDateString('en-GB', { timeZone: 'Asia/Tokyo' });
const sameDay = (a, b) => day(a) === day(b);

describe('lobby display', () => {
  let server;
  let peer;
  let browser;
  let tableId;
  let roomA;
  let roomB;
  let ken;
  let mia;
  let runningEnd;
  let nextStart;

  before(async () => {
    server = await startServer();
    peer = await startServer();
    const { api } = server;
    ken = await createUser(api, 'ken', 'Ken Sato');
    mia = await createUser(api, 'mia', 'Mia Ito');
    const table = await createTable(api, 'Rooms', ['Room A', 'Room B']);
    tableId = table.tableId;
    [roomA, roomB] = table.items.map((i) => i.item_id);
    // Whole minutes, as the display shows them.
    const now = new Date();
    now.setSeconds(0, 0);
    runningEnd = new Date(now.getTime() + 60 * 60e3);
    nextStart = new Date(now.getTime() + 20 * 60e3);
    const book = (item, from, to, desc, user) => api.post(`/v0/reservations?table_id=${tableId}`, {
      reservations: [{ item_ids: [item], user_id: user, start_datetime: from.toISOString(), end_datetime: to.toISOString(), reservation_desc: desc }] });
    assert.equal((await book(roomA, new Date(now.getTime() - 60 * 60e3), runningEnd, 'Sprint review', ken)).status, 201);
    assert.equal((await book(roomB, nextStart, new Date(nextStart.getTime() + 30 * 60e3), 'Interview', mia)).status, 201);
    await placeOnBoard(api, ken, 1);
    await placeOnBoard(api, mia, 1);
    assert.equal((await api.put('/v0/attendance', { attendance: [
      { user_id: ken, clock_status: 1, whereabouts: '', description: 'Room A' }] })).status, 204);

    // A co-host with one board; registration is mutual.
    assert.equal((await peer.api.post('/v0/co_hosts', { co_hosts: [{ host_name: 'Main', host_host: '127.0.0.1', host_port: server.port }] })).status, 201);
    const ann = await createUser(peer.api, 'ann', 'Ann Mori');
    const floor = await createBoard(peer.api, 'Branch floor');
    await placeOnBoard(peer.api, ann, floor);
    await peer.api.put('/v0/attendance', { attendance: [{ user_id: ann, clock_status: 1, whereabouts: 'Visiting', description: '' }] });
    assert.equal((await api.post('/v0/co_hosts', { co_hosts: [{ host_name: 'Branch', host_host: '127.0.0.1', host_port: peer.port }] })).status, 201);

    browser = await openBrowser({ viewport: { width: 1920, height: 1080 } });
  });

  after(async () => {
    await browser?.close();
    await peer?.stop();
    await server?.stop();
  });

  const refreshes = (page) => page.evaluate(() => Number(document.body.dataset.refreshes || 0));

  test('a running booking and a board; an unchanged board is answered 304, one refresh at a time', async () => {
    const { page } = browser;
    const statuses = [];
    // Counts the page's own requests under way at once.
    await page.addInitScript(() => {
      const fetch0 = window.fetch;
      window.inFlight = 0;
      window.most = 0;
      window.fetch = async (...args) => {
        window.most = Math.max(window.most, ++window.inFlight);
        try {
          const r = await fetch0(...args);
          await r.clone().arrayBuffer();
          return r;
        } finally {
          window.inFlight -= 1;
        }
      };
    });
    page.on('response', (r) => { if (new URL(r.url()).pathname === '/v0/attendance') statuses.push(r.status()); });

    await load(page, `${server.base}/display/?tables=${tableId}&boards=1&refresh=1`);
    const a = page.locator(`.d-item[data-item-id="${roomA}"]`);
    await a.waitFor();
    assert.ok(await a.evaluate((el) => el.classList.contains('busy')));
    assert.equal(await a.locator('.d-state-busy').innerText(), `busy until ${hhmm(runningEnd)}`);
    assert.equal(await a.locator('.d-what').innerText(), 'Sprint review – Ken Sato');
    const b = page.locator(`.d-item[data-item-id="${roomB}"]`);
    if (sameDay(nextStart, new Date())) {
      assert.equal(await b.locator('.d-state-free').innerText(), `free until ${hhmm(nextStart)}`);
      assert.match(await b.locator('.d-next').innerText(), /^Next: \d\d:\d\d–\d\d:\d\d Interview – Mia Ito$/);
    }

    const kenRow = page.locator(`.d-person[data-user-id="${ken}"]`);
    assert.match(await kenRow.locator('.d-status').innerText(), /^In\s+since \d\d:\d\d$/);
    assert.equal(await kenRow.locator('.d-where').innerText(), 'Room A');
    assert.ok(await page.locator(`.d-person.out[data-user-id="${mia}"]`).count());
    assert.equal(await page.locator('button, input, select, a').count(), 0, 'no controls');
    // Large type: the smallest text still readable across a lobby.
    const smallest = await page.evaluate(() => Math.min(...[...document.querySelectorAll('.d-main *')]
      .filter((e) => e.childNodes.length && [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()))
      .map((e) => parseFloat(getComputedStyle(e).fontSize))));
    assert.ok(smallest >= 20, `smallest text ${smallest}px`);

    await page.waitForFunction(() => Number(document.body.dataset.refreshes) >= 3);
    assert.equal(statuses[0], 200);
    assert.ok(statuses.length >= 3 && statuses.slice(1).every((s) => s === 304), `then only 304s (got ${statuses})`);
    // One refresh at a time, and its requests one after another.
    assert.equal(await page.evaluate(() => window.most), 1, 'requests never overlap');

    // A change shows on the next refresh.
    assert.equal((await server.api.put('/v0/attendance', { attendance: [
      { user_id: mia, clock_status: 1, whereabouts: '', description: '' }] })).status, 204);
    await page.locator(`.d-person.in[data-user-id="${mia}"]`).waitFor();
  });

  test('room-door view: one item large, busy now with the current and next booking', async () => {
    const { page } = browser;
    await load(page, `${server.base}/display/?item=${roomA}`);
    const door = page.locator(`.d-door[data-item-id="${roomA}"]`);
    await door.waitFor();
    assert.ok(await door.evaluate((el) => el.classList.contains('busy')));
    assert.equal(await door.locator('.d-door-name').innerText(), 'Room A');
    assert.equal(await door.locator('.d-door-state').innerText(), 'Busy');
    assert.equal(await door.locator('.d-door-until').innerText(), `until ${hhmm(runningEnd)}`);
    assert.match(await door.locator('.d-door-current').innerText(), /Sprint review – Ken Sato/);
    assert.match(await door.locator('.d-door-next').innerText(), /No further booking today/);
    const stateSize = await door.locator('.d-door-state').evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
    assert.ok(stateSize >= 120, `free/busy in ${stateSize}px`);

    await load(page, `${server.base}/display/?item=${roomB}`);
    const other = page.locator(`.d-door.free[data-item-id="${roomB}"]`);
    await other.waitFor();
    if (sameDay(nextStart, new Date())) assert.equal(await other.locator('.d-door-until').innerText(), `free until ${hhmm(nextStart)}`);

    await load(page, `${server.base}/display/?item=999`);
    await page.locator('.d-empty', { hasText: 'There is no item 999.' }).waitFor();
  });

  test('what does not fit is split into pages that turn, each item on one page', async () => {
    const { api } = server;
    const names = Array.from({ length: 30 }, (_, i) => `Desk ${String(i + 1).padStart(2, '0')}`);
    const { tableId: desks } = await createTable(api, 'Desks', names);
    const { page } = browser;
    await load(page, `${server.base}/display/?tables=${desks}&boards=1&rotate=3`);
    await page.locator('.d-item').first().waitFor();
    const label = page.locator('#d-page');
    assert.match(await label.innerText(), /^Page 1 of [2-9]$/);
    const count = Number((await label.innerText()).slice(-1));
    // Every row once over all pages (a table split carries its heading on).
    const shown = await page.locator('.d-table .d-name').allTextContents();
    assert.deepEqual(shown, names);
    assert.equal(await page.locator('.d-table.continued h2').first().innerText(), 'Desks');
    const visible = async () => page.locator('.d-pageview:not([hidden]) .d-name').allInnerTexts();
    const first = await visible();
    await page.waitForFunction(() => document.getElementById('d-page').textContent.startsWith('Page 2 '), null, { timeout: 10000 });
    const second = await visible();
    assert.ok(first.length && second.length && !second.includes(first[0]), 'another page is shown');
    // No page runs past the screen.
    assert.ok(await page.evaluate(() => [...document.querySelectorAll('.d-pageview')]
      .every((p) => { p.hidden = false; const ok = p.scrollHeight <= p.clientHeight + 1; return ok; })));
    assert.ok(count >= 2);
  });

  test('a free room\'s next booking is shown whole at 1920×1080; the registry composes a display\'s address with a preview', async () => {
    const { api } = server;
    const suzuki = await createUser(api, 'suzuki', '鈴木 一郎太郎左衛門');
    const hall = await createTable(api, '会議室', ['大会議室', '応接室']);
    const start = new Date();
    start.setSeconds(0, 0);
    start.setTime(start.getTime() + 5 * 60e3);
    const title = '採用面接（エンジニア職・二次面接）と評価会議の準備';
    assert.equal((await api.post(`/v0/reservations?table_id=${hall.tableId}`, { reservations: [{ item_ids: [hall.items[0].item_id], user_id: suzuki,
      start_datetime: start.toISOString(), end_datetime: new Date(start.getTime() + 30 * 60e3).toISOString(), reservation_desc: title }] })).status, 201);
    const ja = await openBrowser({ locale: 'ja-JP', viewport: { width: 1920, height: 1080 } });
    try {
      await ja.page.goto(`${server.base}/display/?tables=${tableId},${hall.tableId}&boards=1`);
      const next = ja.page.locator(`.d-item[data-item-id="${hall.items[0].item_id}"] .d-next`);
      await next.waitFor();
      if (sameDay(start, new Date())) {
        assert.equal(await next.innerText(), `次: ${hhmm(start)}–${hhmm(new Date(start.getTime() + 30 * 60e3))} ${title} – 鈴木 一郎太郎左衛門`);
        assert.ok(await next.evaluate((el) => el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1), 'nothing cut');
      }
      assert.deepEqual((await contrast(ja.page)).low, []);
    } finally {
      await ja.close();
    }

    const { page } = browser;
    await page.setViewportSize({ width: 1280, height: 900 });
    await load(page, `${server.base}/registry/#display`);
    const composer = page.locator('.display-composer');
    await composer.getByRole('checkbox', { name: '会議室', exact: true }).check();
    await composer.getByRole('checkbox', { name: 'Rooms', exact: true }).check();
    await composer.locator('.dc-choices input[id^=dc-board-]').first().check();
    await composer.getByLabel('Colour style').selectOption('styleDark');
    const expected = `${server.base}/display/?tables=${tableId},${hall.tableId}&boards=1&style=styleDark`;
    assert.equal(await composer.getByLabel('Address of the display').inputValue(), expected);
    assert.equal(await composer.getByRole('link', { name: 'Open the display' }).getAttribute('href'), expected);
    const preview = page.frameLocator('.dc-frame');
    await preview.locator(`.d-table[data-table-id="${hall.tableId}"]`).waitFor();
    assert.equal(await page.locator('.dc-frame').getAttribute('src'), expected);
    // The room-door view takes one item; the checkboxes then do not count.
    await composer.getByLabel('Room-door view: one item large instead').selectOption(String(hall.items[1].item_id));
    assert.equal(await composer.getByLabel('Address of the display').inputValue(), `${server.base}/display/?item=${hall.items[1].item_id}&style=styleDark`);
    assert.ok(await composer.getByRole('checkbox', { name: 'Rooms', exact: true }).isDisabled());
    assert.deepEqual((await contrast(page)).low, []);
    assert.deepEqual(await axeFindings(page), []);
    await page.setViewportSize({ width: 1920, height: 1080 });
  });

  test('a co-host that goes away keeps its board greyed; then the server goes away; contrast in every style', async () => {
    const { page } = browser;
    await load(page, `${server.base}/display/?boards=1,1:1,1:2&refresh=1`);
    const branch = page.locator('.d-board.remote', { hasText: 'Branch floor' });
    await branch.locator('.d-person', { hasText: 'Ann Mori' }).waitFor();
    assert.equal(await branch.locator('.d-unreachable').count(), 0, 'a board that is read says nothing more');

    await peer.stop();
    peer = null;
    await branch.locator('.d-unreachable').waitFor({ timeout: 30000 });
    assert.match(await branch.locator('.d-unreachable').innerText(), /^not reachable since \d\d:\d\d$/);
    assert.ok(await branch.evaluate((el) => el.classList.contains('stale')));
    assert.equal(await branch.locator('.d-person', { hasText: 'Ann Mori' }).count(), 1, 'the last data stays');

    const checkStyles = async (when) => {
      for (const style of STYLES) {
        await page.evaluate((s) => { document.documentElement.dataset.style = s; }, style);
        const { low } = await contrast(page);
        assert.deepEqual(low, [], `${style} ${when}`);
      }
    };
    await checkStyles('with a greyed co-host board');

    const before = await refreshes(page);
    await server.stop();
    server = null;
    await page.waitForFunction((n) => Number(document.body.dataset.refreshes) > n, before, { timeout: 30000 });
    await page.locator('.d-away').waitFor();
    assert.match(await page.locator('.d-away').innerText(), /last updated \d\d:\d\d$/);
    assert.equal(await page.locator('.d-board:not(.remote) .d-person', { hasText: 'Ken Sato' }).count(), 1, 'the last data stays');
    await checkStyles('while the server is away');
  });
});
