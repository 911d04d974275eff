// The registry's Reports: a table's usage this month drawn as charts with
// their tables and exported as formula-safe CSV, a board's month of
// attendance, readable in every colour style, clean in an axe-core scan and
// usable at phone width.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, createBoard, placeOnBoard, setConfig, load } from './support/fixtures.js';
import { contrast, axeFindings } from './support/look.js';
import { parseCsv } from '../../public/js/csv.js';

const STYLES = ['styleGreen', 'styleBlue', 'styleOrange', 'styleDark'];

describe('reports', () => {
  let server;
  let browser;
  let page;
  let tableId;
  let boardId;

  before(async () => {
    server = await startServer();
    const { api } = server;
    const ken = await createUser(api, 'ken', 'Ken');
    const mia = await createUser(api, 'mia', '=Mia'); // a name a spreadsheet would run
    let items;
    ({ tableId, items } = await createTable(api, 'Rooms', ['Room A', 'Room B']));
    // Today 10:00-12:00 (Ken, both rooms) and 13:00-14:00 (Mia, Room B), Tokyo time.
    const day = new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Tokyo' }).format(new Date());
    const r = await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [
      { item_ids: items.map((i) => i.item_id), user_id: ken, start_datetime: `${day}T10:00:00+09:00`, end_datetime: `${day}T12:00:00+09:00` },
      { item_ids: [items[1].item_id], user_id: mia, start_datetime: `${day}T13:00:00+09:00`, end_datetime: `${day}T14:00:00+09:00` },
    ] });
    assert.equal(r.status, 201);
    boardId = await createBoard(api, 'Office');
    await placeOnBoard(api, ken, boardId);
    await placeOnBoard(api, mia, boardId);
    await api.put('/v0/attendance', { attendance: [{ user_id: ken, clock_status: 1, whereabouts: '', description: '' }] });
    browser = await openBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  async function showBoth() {
    await load(page, `${server.base}/registry/#reports`);
    await page.locator(`#rep-table option[value="${tableId}"]`).waitFor({ state: 'attached' });
    await page.locator('#rep-table').selectOption(String(tableId));
    await page.locator('[data-report=usage] button[type=submit]').click();
    await page.locator('[data-report=usage] svg.chart').nth(3).waitFor();
    await page.locator(`#rep-board option[value="${boardId}"]`).waitFor({ state: 'attached' });
    await page.locator('#rep-board').selectOption(String(boardId));
    await page.locator('[data-report=attendance] button[type=submit]').click();
    await page.locator('[data-report=attendance] svg.chart').waitFor();
  }

  test('draws the charts with their tables and exports the report', async () => {
    await showBoth();
    const usage = page.locator('[data-report=usage]');
    // Four charts, each with a text alternative and its table.
    assert.equal(await usage.locator('svg.chart[role=img][aria-label]').count(), 4);
    assert.equal(await usage.locator('.report-figure table').count(), 4);
    assert.equal(await usage.locator('svg.chart').first().locator('rect.chart-bar').count(), 2);
    const shareRows = await usage.locator('.report-figure').first().locator('tbody tr').allTextContents();
    assert.equal(shareRows.length, 2);
    // Room B: 2 h + 1 h of 9 open hours a working day (or no open hours today).
    assert.match(shareRows[1], /^Room B23\.0/);
    const people = await usage.locator('.report-figure').nth(3).locator('tbody tr').allTextContents();
    assert.deepEqual(people, ['Ken24.0', '=Mia11.0']);

    const download = page.waitForEvent('download');
    await usage.getByRole('button', { name: 'Export CSV' }).click();
    const text = await fs.readFile(await (await download).path(), 'utf8');
    assert.ok(text.startsWith('\ufeff'));
    const rows = parseCsv(text.slice(1)).map((row) => [...row]);
    assert.deepEqual(rows[0], ['table_id', 'start_date', 'end_date', 'open', 'open_minutes']);
    assert.ok(rows.some((row) => row[1] === "'=Mia"), 'the name is exported as text');
    assert.ok(rows.some((row) => row[0] === 'Mon' && row.length === 25), 'the weekday grid');

    const attendance = page.locator('[data-report=attendance]');
    assert.deepEqual((await attendance.locator('.report-figure tbody tr th').allTextContents()), ['Ken', '=Mia']);
  });

  test('readable in every style, nothing serious for axe, usable at phone width', async () => {
    for (const style of STYLES) {
      await setConfig(server.api, { 'Color style': style });
      await showBoth();
      const c = await contrast(page);
      assert.deepEqual(c.low, [], `${style}:\n${c.low.map((e) => `${e.what} ${e.ratio.toFixed(2)} < ${e.need}`).join('\n')}`);
    }
    await setConfig(server.api, { 'Color style': 'styleGreen' });
    await showBoth();
    assert.deepEqual(await axeFindings(page), []);
    await page.setViewportSize({ width: 375, height: 800 });
    await showBoth();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`);
    await page.setViewportSize({ width: 1280, height: 860 });
  });
});
