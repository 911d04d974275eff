// The history of changes in the pages: a booking made by one signed-in person
// and changed by another shows "Booked by … changed by …" in its dialog (the
// pages declare the account themselves), and the registry's history page
// lists them as sentences with names (in the page's language), filters them
// by person and exports the raw records; its export and the board's month
// of attendance keep a declared account and a note that would be formulas as
// text.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, createBoard, placeOnBoard, setConfig, signIn, load } from './support/fixtures.js';
import { parseCsv } from '../../public/js/csv.js';
import { contrast, axeFindings } from './support/look.js';

const DAY = '2030-06-12';

// The cells of a downloaded CSV file, read as a spreadsheet would.
async function downloadedRows(download) {
  const text = await fs.readFile(await (await download).path(), 'utf8');
  assert.ok(text.startsWith('\ufeff'), 'UTF-8 with a byte-order mark');
  return parseCsv(text.slice(1)).map((row) => [...row]);
}

// A write through the page's own API module, as the signed-in person.
function pageWrite(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const api = await import('/js/api.js');
    return (await api.api(m, u, { body: b })).status;
  }, [method, url, body]);
}

describe('history of changes', () => {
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

  test('the dialog names who booked and who changed; the registry lists and exports it', async () => {
    const { api } = server;
    const sato = await createUser(api, 'sato', '佐藤 美咲');
    await createUser(api, 'tanaka', '田中 健');
    const { tableId, items } = await createTable(api, 'Rooms', ['Room A']);
    const booking = {
      item_ids: [items[0].item_id], user_id: sato, reservation_desc: 'Review',
      start_datetime: `${DAY}T10:00:00+09:00`, end_datetime: `${DAY}T11:00:00+09:00`,
    };
    await page.goto(`${server.base}/`);
    await signIn(page, 'sato');
    assert.equal(await pageWrite(page, 'POST', `/v0/reservations?table_id=${tableId}`, { reservations: [booking] }), 201);
    const id = (await api.get(`/v0/reservations?table_id=${tableId}&start_datetime=${DAY}T00:00:00Z&end_datetime=${DAY}T23:59:59Z`))
      .data.reservations[0].reservation_id;
    await signIn(page, 'tanaka');
    assert.equal(await pageWrite(page, 'PUT', `/v0/reservations?table_id=${tableId}`,
      { reservations: [{ ...booking, reservation_id: id, end_datetime: `${DAY}T12:00:00+09:00` }] }), 204);

    await load(page, `${server.base}/#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('.segmented button[data-mode=day]').click();
    await page.locator('input[type=date][aria-label=Date]').fill(DAY);
    await page.locator('.tl-bar').first().click();
    const line = page.locator('#reservation .history-line');
    await line.filter({ hasText: 'changed by tanaka' }).waitFor();
    assert.match(await line.textContent(), /^Booked by sato on .*, changed by tanaka on .*not a proof/);

    await load(page, `${server.base}/registry/#history`);
    const rows = page.locator('.history-table tbody tr');
    await rows.first().waitFor();
    // In the office's words: names, the booked time, only what changed;
    // the ids behind a disclosure.
    const sentences = await page.locator('.history-sentence').allTextContents();
    assert.equal(sentences[0], '佐藤 美咲’s booking of Room A (Rooms) for Wed, Jun 12 10:00–11:00 ‘Review’: 10:00–11:00 → 10:00–12:00');
    assert.equal(sentences[1], '佐藤 美咲 booked Room A (Rooms) for Wed, Jun 12 10:00–11:00 ‘Review’');
    assert.ok(sentences.includes('Added the user 田中 健'));
    const first = rows.first();
    assert.equal(await first.locator('td').nth(3).textContent(), 'tanaka');
    const ids = first.locator('details.history-ids');
    assert.equal(await ids.locator('code').isVisible(), false);
    await ids.locator('summary').click();
    assert.match(await ids.textContent(), new RegExp(`reservations ${id} · changed.*end_datetime`));

    // A person by name: only the records of her bookings (and her own row).
    await page.locator('#hist-user').selectOption({ label: '佐藤 美咲' });
    await page.locator('.history-filters button[type=submit]').click();
    await page.waitForFunction(() => document.querySelectorAll('.history-table tbody tr').length === 3);
    assert.equal(await rows.filter({ hasText: '田中 健' }).count(), 0);
    await page.locator('#hist-user').selectOption('');
    await page.locator('#hist-resource').selectOption('users');
    await page.locator('.history-filters button[type=submit]').click();
    // The filtered list replaces the whole one: only the two users' records.
    await page.waitForFunction(() => {
      const shown = [...document.querySelectorAll('.history-table tbody tr')];
      return shown.length > 0 && shown.every((r) => r.textContent.includes('users'));
    });
    assert.equal(await rows.filter({ hasText: 'reservations' }).count(), 0);
    assert.equal(await rows.count(), 2);

    const download = page.waitForEvent('download');
    await page.locator('.history-filters button', { hasText: 'Export CSV' }).click();
    const csv = await fs.readFile(await (await download).path(), 'utf8');
    const lines = csv.replace(/^\ufeff/, '').trim().split('\r\n');
    assert.equal(lines[0], 'history_id,changed_at,resource,id,operation,account,client_address,change,before,after');
    assert.equal(lines.length, 3); // the two users
    assert.ok(lines.slice(1).every((l) => l.split(',')[2] === 'users'));
  });

  test('in Japanese the choices, sentences and changes are Japanese and the columns keep their words whole', async () => {
    const ja = await openBrowser({ locale: 'ja-JP', viewport: { width: 1024, height: 800 } });
    try {
      await ja.page.goto(`${server.base}/registry/#history`);
      const rows = ja.page.locator('.history-table tbody tr');
      await rows.first().waitFor();
      assert.deepEqual((await ja.page.locator('#hist-resource option').allTextContents()).slice(0, 4), ['すべて', '予約', '在席表', '利用者']);
      const sentences = await ja.page.locator('.history-sentence').allTextContents();
      assert.ok(sentences.some((x) => /^佐藤 美咲 が Room A（Rooms）を 6月12日\(水\) 10:00–11:00 に予約「Review」$/.test(x)), sentences.join('\n'));
      assert.ok(sentences.some((x) => /を変更：10:00–11:00 → 10:00–12:00$/.test(x)));
      // Every cell of the "What" column stays on one line.
      const heights = await ja.page.locator('.history-table .history-what').evaluateAll((cells) => cells.map((c) => {
        const range = document.createRange();
        range.selectNodeContents(c);
        return range.getClientRects().length;
      }));
      assert.ok(heights.every((n) => n === 1), heights.join(','));
      const { low } = await contrast(ja.page);
      assert.deepEqual(low, []);
      assert.deepEqual(await axeFindings(ja.page), []);
    } finally {
      await ja.close();
    }
  });

  test('the history and the month of attendance export a formula-like account and note as text', async () => {
    const { api } = server;
    await setConfig(api, { inoutboard: 'true' });
    const eve = await createUser(api, 'eve', 'Eve');
    await placeOnBoard(api, eve, await createBoard(api, 'Floor'));
    const account = '=HYPERLINK("http://x","Open")';
    const note = '=1+2';
    const put = await fetch(`${server.base}/v0/attendance`, {
      method: 'PUT',
      headers: { 'Content-Type': 'application/json', 'X-Kavreno-Account': account },
      body: JSON.stringify({ attendance: [{ user_id: eve, clock_status: 1, whereabouts: '', description: note }] }),
    });
    assert.equal(put.status, 204);

    await load(page, `${server.base}/registry/#history`);
    await page.locator('#hist-resource').selectOption('attendance');
    const history = page.waitForEvent('download');
    await page.locator('.history-filters button', { hasText: 'Export CSV' }).click();
    const [head, ...records] = await downloadedRows(history);
    const changed = records.filter((r) => r[head.indexOf('operation')] === 'update');
    assert.equal(changed.length, 1);
    assert.equal(changed[0][head.indexOf('account')], `'${account}`);

    await load(page, `${server.base}/?refresh=1#inoutboard`);
    await page.getByRole('button', { name: 'Attendance of Eve over a month' }).click();
    const dialog = page.locator('dialog.attendance-month');
    await dialog.locator('tbody tr', { hasText: note }).waitFor();
    const month = page.waitForEvent('download');
    await dialog.getByRole('button', { name: 'Export CSV' }).click();
    const [monthHead, ...lines] = await downloadedRows(month);
    assert.deepEqual(monthHead, ['changed_at', 'status', 'whereabouts', 'note', 'account']);
    assert.deepEqual(lines.at(-1).slice(1), ['in', '', `'${note}`, `'${account}`]);
  });

  test('the month of attendance fits a phone: no sideways scrolling, whole words, contrast and axe', async () => {
    const { api } = server;
    await setConfig(api, { inoutboard: 'true' });
    const mei = await createUser(api, 'mei', 'Mei Takahashi');
    await placeOnBoard(api, mei, await createBoard(api, 'Second floor'));
    for (const [status, where, note] of [[1, 'Customer visit in Yokohama', 'Back after the meeting with the procurement team'], [0, '', '']]) {
      const r = await fetch(`${server.base}/v0/attendance`, {
        method: 'PUT', headers: { 'Content-Type': 'application/json', 'X-Kavreno-Account': 'mei.takahashi.reception' },
        body: JSON.stringify({ attendance: [{ user_id: mei, clock_status: status, whereabouts: where, description: note }] }),
      });
      assert.equal(r.status, 204);
    }
    for (const [width, locale] of [[360, 'en-US'], [390, 'ja-JP']]) {
      const phone = await openBrowser({ locale, viewport: { width, height: 780 } });
      try {
        await phone.page.goto(`${server.base}/?refresh=1#inoutboard`);
        await phone.page.locator('button.month-button[aria-label*="Mei Takahashi"]').click();
        const dialog = phone.page.locator('dialog.attendance-month');
        await dialog.locator('tbody tr').nth(1).waitFor();
        const fit = await dialog.evaluate((d) => {
          const box = d.getBoundingClientRect();
          const cells = [...d.querySelectorAll('tbody td')].filter((c) => c.textContent);
          return {
            inside: box.left >= 0 && box.right <= window.innerWidth,
            scrolls: d.scrollWidth > d.clientWidth + 1 || document.documentElement.scrollWidth > window.innerWidth,
            // A cell narrower than a third of the dialog wraps word by word.
            narrow: cells.filter((c) => c.getBoundingClientRect().width < box.width / 3).map((c) => c.textContent),
            outside: cells.filter((c) => c.getBoundingClientRect().right > box.right + 0.5).map((c) => c.textContent),
          };
        });
        assert.deepEqual(fit, { inside: true, scrolls: false, narrow: [], outside: [] }, `${width} ${locale}`);
        assert.deepEqual((await contrast(phone.page)).low, [], `${width} ${locale}`);
        assert.deepEqual(await axeFindings(phone.page), [], `${width} ${locale}`);
      } finally {
        await phone.close();
      }
    }
  });
});
