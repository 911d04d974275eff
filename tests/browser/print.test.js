// The reservation grid on paper: printed to PDF from a day view scrolled to
// the evening and from the week view, each on one landscape page, the day
// from its first booked hour to its last, every item's name in the names
// column and every booking's text whole. (Opening one's own booking on the
// way says only that it is one's own.)
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, signIn, load } from './support/fixtures.js';

const DAY = '2030-06-12';
const at = (hhmm) => `${DAY}T${hhmm}:00+09:00`;

// Pages of a PDF as chromium writes it: one page object each.
const pageCount = (pdf) => (pdf.toString('latin1').match(/\/Type\s*\/Page(?![s\w])/g) || []).length;

// Lays the page out as on A4 landscape paper (8 mm margins) and answers, for
// each row of the printed grid, its name, whether the name lies whole in the
// names column, and the texts of its bookings that are cut.
async function printedRows(page, nameSelector, rowSelector, barSelector) {
  await page.emulateMedia({ media: 'print' });
  await page.setViewportSize({ width: Math.round(((297 - 16) / 25.4) * 96), height: 700 });
  const rows = await page.evaluate(([nameSel, rowSel, barSel]) => [...document.querySelectorAll(rowSel)]
    .filter((row) => row.offsetParent !== null)
    .map((row) => {
      const name = row.querySelector(nameSel);
      const column = name.closest('.tl-label, .pd-name').getBoundingClientRect();
      const box = name.getBoundingClientRect();
      const track = row.querySelector('.tl-track, .pd-track').getBoundingClientRect();
      return {
        name: name.textContent,
        inColumn: box.width > 0 && box.left >= column.left - 0.5 && box.right <= column.right + 0.5 &&
          column.right <= track.left + 0.5 && name.scrollWidth <= name.clientWidth + 1,
        cut: [...row.querySelectorAll(barSel)]
          .filter((b) => b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1)
          .map((b) => b.textContent),
      };
    }), [nameSelector, rowSelector, barSelector]);
  await page.emulateMedia({ media: 'screen' });
  await page.setViewportSize({ width: 1280, height: 860 });
  return rows;
}

describe('printing the reservation grid', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the day view prints its booked hours with names and whole texts whatever the scroll; the week view too', async () => {
    const { api } = server;
    const olivia = await createUser(api, 'olivia', 'Olivia Martinez-Hernández');
    const names = ['Room A (large, with projector)', 'Room B', '大会議室（本館 3 階）'];
    const { tableId, items } = await createTable(api, 'Meeting rooms', names);
    const bookings = [
      [0, '07:30', '08:00', 'Early call with the Osaka office'],
      [0, '10:00', '10:30', 'Interview'],
      [1, '10:15', '10:45', 'Quarterly planning, budget review and the next steps'],
      [1, '10:30', '11:00', 'Overlapping talk'],
      [2, '19:00', '20:30', '役員会議の準備'],
    ];
    for (const [i, from, to, desc] of bookings) {
      assert.equal((await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [{
        item_ids: [items[i].item_id], user_id: olivia, start_datetime: at(from), end_datetime: at(to), reservation_desc: desc }] })).status, 201);
    }
    await page.goto(`${server.base}/`);
    await signIn(page, 'olivia');
    await load(page, `${server.base}/#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('.segmented button[data-mode=day]').click();
    await page.locator('input[type=date][aria-label=Date]').fill(DAY);
    await page.locator('.timeline .tl-bar').nth(bookings.length - 1).waitFor();
    // One's own booking says so, and nothing more than who changed it.
    await page.locator('.timeline .tl-bar').first().click();
    const who = page.locator('dialog#reservation .who');
    await who.locator('.history-line').waitFor();
    assert.deepEqual(await who.evaluate((el) => [...el.childNodes].map((n) => n.nodeType === Node.TEXT_NODE ? `text:${n.textContent}` : n.className)),
      ['owner', 'history-line']);
    assert.equal(await who.locator('.owner').textContent(), 'Your reservation');
    await page.keyboard.press('Escape');

    // The screen shows the evening: the names column sticks over the afternoon.
    await page.locator('.timeline-wrap, .timeline').first().evaluate((el) => {
      const wrap = el.closest('.timeline-wrap') || el.parentElement;
      wrap.scrollLeft = wrap.scrollWidth;
    });

    const dayPdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    assert.equal(pageCount(dayPdf), 1);
    const hours = await page.locator('.print-day .pd-hours > div').allTextContents();
    assert.equal(hours[0], '7:00');
    assert.equal(hours.at(-1), '20:00');
    const day = await printedRows(page, '.pd-name', '.print-day .pd-row:not(.pd-head)', '.pd-bar');
    assert.deepEqual(day.map((r) => r.name), names);
    for (const row of day) {
      assert.ok(row.inColumn, `${row.name} lies in the names column`);
      assert.deepEqual(row.cut, [], `${row.name}: no booking text cut`);
    }
    assert.match(await page.locator('.print-day').textContent(), /10:15–10:45 Olivia Martinez-Hernández · Quarterly planning, budget review and the next steps/);

    await page.locator('.segmented button[data-mode=week]').click();
    await page.locator('.timeline.mode-week .tl-bar').first().waitFor();
    const weekPdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
    assert.equal(pageCount(weekPdf), 1);
    const week = await printedRows(page, '.item-name', '.timeline .tl-row[data-item-id]', '.tl-bar');
    assert.deepEqual(week.map((r) => r.name), names);
    for (const row of week) {
      assert.ok(row.inColumn, `${row.name} lies in the names column`);
      assert.deepEqual(row.cut, [], `${row.name}: no booking text cut`);
    }
  });
});
