// What a person sees and can reach: every text, field and control border at
// a readable contrast in all four colour styles (the account field in the
// coloured top bar included), a visible focus ring, no serious finding of an
// axe-core scan on any page, and a reservation booked with the keyboard
// alone.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, createBoard, placeOnBoard, setConfig, signIn, load } from './support/fixtures.js';
import { contrast, focusRing, axeFindings } from './support/look.js';

const STYLES = ['styleGreen', 'styleBlue', 'styleOrange', 'styleDark'];
const low = (c) => c.low.map((e) => `${e.what} ${e.ratio.toFixed(2)} < ${e.need}`).join('\n');

describe('readable and reachable', () => {
  let server;
  let browser;
  let page;
  let tableId;
  let items;

  before(async () => {
    server = await startServer();
    const { api } = server;
    await setConfig(api, { inoutboard: 'true' });
    const ken = await createUser(api, 'ken', 'Ken');
    const mia = await createUser(api, 'mia', 'Mia');
    ({ tableId, items } = await createTable(api, 'Rooms', ['Room A', 'Room B']));
    // Today, around now: two overlapping reservations (one Ken's) and Mia's.
    const hour = 3600e3;
    const at = (h) => new Date(Math.floor(Date.now() / hour) * hour + h * hour).toISOString();
    const book = (item, user, from, to) => api.post(`/v0/reservations?table_id=${tableId}`,
      { reservations: [{ item_ids: [item], user_id: user, start_datetime: at(from), end_datetime: at(to), reservation_desc: 'Review' }] });
    await book(items[0].item_id, ken, 0, 2);
    await book(items[0].item_id, mia, 1, 3);
    await book(items[1].item_id, mia, 0, 1);
    const board = await createBoard(api, 'Office');
    await placeOnBoard(api, ken, board);
    await placeOnBoard(api, mia, board);
    browser = await openBrowser();
    page = browser.page;
    page.on('pageerror', (e) => console.log('PAGEERROR', e.message));
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // The pages as a person meets them, each ready to be measured.
  const PAGES = [
    ['reservations, day view', '/#reservation', async () => {
      await page.locator('#table').selectOption(String(tableId));
      await page.locator('.segmented button[data-mode=day]').click();
      await page.locator('.mode-day .tl-bar.conflict').first().waitFor();
    }],
    ['in/out board', '/#inoutboard', () => page.locator('.member.mine').waitFor()],
    ['my bookings', '/#mine', () => page.locator('.mine-row').first().waitFor()],
    ['booking dialog with a repeat and its marked dates', '/#reservation', async () => {
      await page.locator('#table').selectOption(String(tableId));
      await page.locator('#new-reservation').click();
      await page.locator(`dialog#booking input[name=item][value="${items[0].item_id}"]`).check();
      await page.locator('#book-repeat').selectOption('daily');
      await page.locator('dialog#booking .repeat-date.overlap').first().waitFor();
    }],
    ['registry, a delete about to be confirmed', '/registry/#users', async () => {
      await page.locator('[data-list=users] .list-row button.danger').first().click();
    }],
    ['registry, the users searched and a CSV import previewed', '/registry/#users', async () => {
      await page.getByLabel('Search the list').fill('k');
      await page.locator('#import-users').setInputFiles({ name: 'u.csv', mimeType: 'text/csv',
        buffer: Buffer.from('account,name\nnew,New\nken,Ken again\n,\n') });
      await page.locator('.import-preview tr.import-bad').first().waitFor();
      await page.locator('.search-count:not(:empty)').waitFor();
    }],
    ['registry, the history in words with the ids of a record open', '/registry/#history', async () => {
      await page.locator('.history-ids summary').first().click();
    }],
    ['registry, the display composer with its preview', '/registry/#display', async () => {
      await page.locator('.dc-choices input[type=checkbox]').first().check();
      await page.frameLocator('.dc-frame').locator('.d-block').first().waitFor();
    }],
  ];

  test('texts, fields and control borders have enough contrast in every style', async () => {
    for (const style of STYLES) {
      await setConfig(server.api, { 'Color style': style });
      // Signed out, after a failed look-up: the typed account must show.
      await load(page, `${server.base}/`);
      await page.locator('#account, [data-testid=me]').first().waitFor();
      if (await page.locator('[data-testid=me]').count()) {
        await page.getByRole('button', { name: 'Not you?' }).click();
        await page.getByRole('button', { name: 'Forget me' }).click();
      }
      await page.locator('#account').fill('nobody');
      await page.locator('#account').press('Enter');
      await page.locator('.messages .alert').waitFor();
      const field = await page.locator('#account').evaluate((el) => {
        const s = getComputedStyle(el);
        return { color: s.color, background: s.backgroundColor, selected: el.selectionEnd - el.selectionStart };
      });
      assert.notEqual(field.color, field.background, `${style}: account text colour`);
      assert.equal(field.selected, 'nobody'.length, `${style}: the failed account is selected, so retyping replaces it`);
      let c = await contrast(page);
      assert.ok(c.texts.some((e) => e.what.startsWith('input') && e.what.includes('nobody')), 'the account field was measured');
      assert.deepEqual(c.low, [], `${style}, signed out:\n${low(c)}`);

      await signIn(page, 'ken');
      for (const [name, url, ready] of PAGES) {
        await load(page, server.base + url);
        await ready();
        c = await contrast(page);
        assert.deepEqual(c.low, [], `${style}, ${name}:\n${low(c)}`);
      }
    }
  });

  test('the focus ring shows against what lies behind it in every style', async () => {
    for (const style of STYLES) {
      await setConfig(server.api, { 'Color style': style });
      await load(page, `${server.base}/#reservation`);
      await page.locator('.tl-row[data-item-id]').first().waitFor();
      // The tabs and "Not you?" on the coloured bar, a field and a button below it.
      for (const target of ['#tabs a', '.whoami button.link', '#table', '#new-reservation']) {
        await page.locator(target).first().focus();
        await page.keyboard.press('Shift+Tab');
        await page.keyboard.press('Tab');
        const ring = await focusRing(page);
        assert.ok(ring.ratio >= 3, `${style}: focus ring of ${ring.what} at ${ring.ratio.toFixed(2)}:1`);
      }
    }
  });

  test('an axe-core scan finds nothing serious on any page', async () => {
    await setConfig(server.api, { 'Color style': 'styleGreen' });
    const pages = [
      ...PAGES.map(([name, url, ready]) => [name, url, ready]),
      ['reservations, week view', '/#reservation', async () => {
        await page.locator('.segmented button[data-mode=week]').click();
        await page.locator('.mode-week .tl-bar').first().waitFor();
      }],
      ['reservation dialog', '/#reservation', async () => {
        await page.locator('.mode-week .tl-bar').first().click();
        await page.locator('dialog#reservation[open]').waitFor();
      }],
      ['free-item finder with results', '/#reservation', async () => {
        await page.locator('#find-free').click();
        // Tomorrow: today's 09:00 is in the past for most of the day.
        await page.locator('#find-date').fill(new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Tokyo' }).format(new Date(Date.now() + 86400e3)));
        await page.locator('#find-repeat').selectOption('weekly');
        await page.getByRole('button', { name: 'Show free items' }).click();
        await page.locator('.finder-results h4').waitFor();
      }],
      ['subscribe dialog', '/#reservation', async () => {
        await page.locator('.reservations button.subscribe').click();
        await page.locator('.reservations dialog[data-testid=subscribe][open]').waitFor();
      }],
      ['my bookings\' subscribe dialog, every table', '/#mine', async () => {
        await page.locator('.my-bookings button.subscribe').click();
        await page.locator('.my-bookings dialog[data-testid=subscribe][open]').waitFor();
      }],
      ...['tables', 'boards', 'whereabouts', 'cohosts', 'calendar', 'config'].map((section) =>
        [`registry, ${section}`, `/registry/#${section}`, () => page.locator('#section .panel').first().waitFor()]),
      ['registry, special days import previewed', '/registry/#calendar', async () => {
        await page.locator('#import-calendar').setInputFiles({ name: 'd.csv', mimeType: 'text/csv',
          buffer: Buffer.from('date,type\n2030-01-01,sh\n2030-02-30,sh\n') });
        await page.locator('.import-preview tr.import-bad').waitFor();
      }],
    ];
    const found = [];
    for (const [name, url, ready] of pages) {
      await load(page, server.base + url);
      await ready();
      for (const finding of await axeFindings(page)) found.push(`${name}: ${finding}`);
    }
    assert.deepEqual(found, []);
  });

  test('a reservation is booked with the keyboard alone', async () => {
    await load(page, `${server.base}/#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('.segmented button[data-mode=day]').click();
    // Two days ahead, so that the slots are free and not in the past.
    const day = new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Tokyo' }).format(new Date(Date.now() + 2 * 86400e3));
    await page.locator('input[type=date][aria-label=Date]').fill(day);
    await page.locator(`.timeline[data-start="${day}"]`).waitFor();

    // Tab from the "+ New reservation" button reaches the grid: its one
    // tabbable cell is 09:00 of the first item.
    await page.locator('#new-reservation').focus();
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => {
      const el = document.activeElement;
      return { row: el.dataset.row, slot: el.dataset.slot, name: el.textContent };
    });
    assert.deepEqual((await focused()).slot, '18');
    assert.match((await focused()).name, /^Room A, .* 09:00–09:30, free$/);
    // Down to Room B, right to 10:00, then Shift+→ widens to 11:00.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('Shift+ArrowRight');
    assert.deepEqual(await focused(), { row: '1', slot: '22', name: (await focused()).name });
    await page.keyboard.press('Enter');
    const dialog = page.locator('dialog#booking');
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'booking-title', 'the focus starts at the heading');
    assert.equal(await dialog.locator('#book-start').inputValue(), `${day}T10:00`);
    assert.equal(await dialog.locator('#book-end').inputValue(), `${day}T11:30`);
    // Tab on to Description, type, and Tab to "Book".
    // (each part of a date-time field is a stop of its own)
    for (let i = 0; i < 40 && (await page.evaluate(() => document.activeElement.id)) !== 'book-desc'; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'book-desc');
    await page.keyboard.type('Keyboard only');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Book');
    await page.keyboard.press('Enter');
    await page.locator('.alert', { hasText: 'Booked.' }).waitFor();
    const rows = (await server.api.get(`/v0/reservations?table_id=${tableId}&start_datetime=${day}T00:00:00%2B09:00&end_datetime=${day}T23:59:59%2B09:00`)).data.reservations;
    assert.deepEqual(rows.map((r) => [r.item_id, r.reservation_desc, r.start_datetime.slice(11, 16), r.end_datetime.slice(11, 16)]),
      [[items[1].item_id, 'Keyboard only', '10:00', '11:30']]);
    // The new bar says everything in its name, not only in a tooltip.
    const bar = page.locator(`.tl-row[data-item-id="${items[1].item_id}"] .tl-bar`, { hasText: 'Keyboard only' });
    assert.match(await bar.textContent(), /^Ken · Keyboard only, .*10:00 – .*11:30, Room B, your reservation$/);
  });
});
