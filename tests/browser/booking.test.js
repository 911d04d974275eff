// Booking as offices do it: a weekly repeat booked in one request with a
// conflicting date dropped, "cancel this and the following ones", my
// bookings across tables, the free-item finder, the subscription address,
// and a booking the server refuses because it overlaps.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, signIn, load } from './support/fixtures.js';

// Dates in the zone of the server and the browser, counted from today.
const tokyo = (ms) => new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Tokyo' }).format(new Date(ms));
const dayFromNow = (n) => tokyo(Date.now() + n * 86400e3);
const plusDays = (ymd, n) => new Date(Date.parse(`${ymd}T00:00:00Z`) + n * 86400e3).toISOString().slice(0, 10);
const at = (ymd, hhmm) => `${ymd}T${hhmm}:00+09:00`;
const stamp = (ymd, hhmm) => `${ymd}T${hhmm}:00.000+09:00`;

async function book(api, tableId, itemIds, userId, ymd, from, to, desc = '') {
  const r = await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [{ item_ids: itemIds, user_id: userId,
    start_datetime: at(ymd, from), end_datetime: at(ymd, to), reservation_desc: desc }] });
  assert.equal(r.status, 201);
}

async function listing(api, tableId, fromYmd, toYmd) {
  const r = await api.get(`/v0/reservations?table_id=${tableId}&start_datetime=${fromYmd}T00:00:00%2B09:00&end_datetime=${toYmd}T23:59:59%2B09:00`);
  return r.data.reservations;
}

async function showTable(page, base, tableId) {
  await load(page, `${base}/#reservation`);
  await page.locator('#table').selectOption(String(tableId));
  await page.locator(`.timeline[data-table="${tableId}"] .tl-row[data-item-id]`).first().waitFor();
}

describe('booking as offices do it', () => {
  let server;
  let browser;
  let page;
  let hana;
  let jiro;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
    page = browser.page;
    hana = await createUser(server.api, 'hana', '花子');
    jiro = await createUser(server.api, 'jiro', '次郎');
    await page.goto(`${server.base}/`);
    await signIn(page, 'hana');
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a weekly repeat lists its dates with their marks, books all but the dropped one in one request, and cancels from one on', async () => {
    const { api } = server;
    const { tableId, items } = await createTable(api, 'Rooms', ['Room A', 'Room B']);
    const room = items[0].item_id;
    const d = [0, 7, 14, 21].map((n) => plusDays(dayFromNow(10), n));
    assert.equal((await api.put(`/v0/calendar?start_date=${d[1]}T12:00:00Z&end_date=${d[1]}T12:00:00Z`,
      { calendar: [{ date: `${d[1]}T12:00:00Z`, type: 'sh' }] })).status, 204);
    await book(api, tableId, [room], jiro, d[2], '10:30', '11:30', 'Interviews');
    // Hana's own bookings at the same time that are no part of the series:
    // another description, and an extra one off the weekly step.
    await book(api, tableId, [room], hana, plusDays(d[3], 7), '10:00', '11:00', 'Something else');
    await book(api, tableId, [room], hana, plusDays(d[1], 2), '10:00', '11:00', 'Weekly review');

    await showTable(page, server.base, tableId);
    await page.locator('#new-reservation').click();
    const dialog = page.locator('dialog#booking');
    await dialog.locator(`input[name=item][value="${room}"]`).check();
    await dialog.locator('#book-start').fill(`${d[0]}T10:00`);
    await dialog.locator('#book-end').fill(`${d[0]}T11:00`);
    await dialog.locator('#book-desc').fill('Weekly review');
    await dialog.locator('#book-repeat').selectOption('weekly');
    assert.match(await dialog.locator('#book-repeat option:checked').innerText(), /^Every week on \w+day$/);
    await dialog.locator('.repeat-list li').nth(3).waitFor();
    assert.deepEqual(await dialog.locator('.repeat-list li').evaluateAll((els) => els.map((e) => e.dataset.date)), d);
    assert.match(await dialog.locator(`li.special[data-date="${d[1]}"]`).innerText(), /Special day: Holiday/);
    assert.match(await dialog.locator(`li.overlap[data-date="${d[2]}"]`).innerText(), /Overlaps: Room A \(次郎, 10:30–11:30\)/);
    assert.equal(await dialog.locator('li.overlap, li.special').count(), 2);
    assert.match(await dialog.locator('.repeat-help').innerText(), /keeps no series/);
    // Eight dates at 1280×800: the Book button stays in sight.
    await page.setViewportSize({ width: 1280, height: 800 });
    await dialog.locator('#book-count').fill('8');
    await dialog.locator('.repeat-list li').nth(7).waitFor();
    const book8 = dialog.getByRole('button', { name: 'Book', exact: true });
    assert.ok(await book8.evaluate((b) => {
      const r = b.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      return r.bottom <= window.innerHeight && b.contains(document.elementFromPoint(x, y));
    }), 'Book is visible and not covered');
    await dialog.locator('#book-count').fill('4');
    await dialog.locator('.repeat-list li').nth(4).waitFor({ state: 'detached' });
    await page.setViewportSize({ width: 1280, height: 860 });
    await dialog.locator(`li[data-date="${d[2]}"] input[type=checkbox]`).uncheck();

    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/v0/reservations')) posts.push(r.postDataJSON()); });
    await dialog.getByRole('button', { name: 'Book', exact: true }).click();
    await page.locator('.area-messages .alert', { hasText: 'Booked 3 dates.' }).waitFor();
    assert.equal(posts.length, 1, 'one request for every date');
    assert.equal(posts[0].reservations.length, 3);
    const series = async () => (await listing(api, tableId, d[0], plusDays(d[3], 7)))
      .filter((r) => r.user_id === hana && r.reservation_desc === 'Weekly review').map((r) => r.start_datetime);
    assert.deepEqual(await series(), [stamp(d[0], '10:00'), stamp(d[1], '10:00'), stamp(plusDays(d[1], 2), '10:00'), stamp(d[3], '10:00')]);

    // From the second date on: the second and the fourth go; the first, the
    // extra one off the step, the other description and Jiro's stay.
    await page.locator('.segmented button[data-mode=day]').click();
    await page.locator('input[type=date][aria-label=Date]').fill(d[1]);
    await page.locator(`.timeline[data-start="${d[1]}"] .tl-bar`, { hasText: 'Weekly review' }).click();
    const detail = page.locator('dialog#reservation');
    await detail.locator('.series-note', { hasText: 'This booking repeats: 1 more' }).waitFor();
    assert.equal(await detail.getByRole('button', { name: 'Cancel this one' }).count(), 1);
    await detail.getByRole('button', { name: 'Cancel this and the following ones (2 in all)' }).click();
    await detail.getByRole('button', { name: 'Really cancel 2?' }).click();
    await page.locator('.area-messages .alert', { hasText: 'Cancelled 2 bookings.' }).waitFor();
    assert.deepEqual(await series(), [stamp(d[0], '10:00'), stamp(plusDays(d[1], 2), '10:00')]);
    assert.equal((await listing(api, tableId, d[0], plusDays(d[3], 7))).length, 4);

    // A booking alone offers only the plain cancel.
    await page.locator('input[type=date][aria-label=Date]').fill(d[2]);
    await page.locator(`.timeline[data-start="${d[2]}"] .tl-bar`, { hasText: 'Interviews' }).click();
    await detail.getByRole('button', { name: 'Cancel reservation' }).waitFor();
    assert.equal(await detail.locator('.series-buttons').isHidden(), true);
    await detail.getByRole('button', { name: 'Close', exact: true }).click();
  });

  test('my bookings: from today on across every table, by date, with change, cancel and a series\' cancel, and an empty state', async () => {
    const { api } = server;
    const rooms = await createTable(api, 'Meeting rooms', ['East', 'West']);
    const cars = await createTable(api, 'Pool cars', ['Car 1']);
    const [east, west] = rooms.items.map((i) => i.item_id);
    const car = cars.items[0].item_id;
    const d0 = dayFromNow(3);
    const d5 = plusDays(d0, 5);
    await book(api, cars.tableId, [car], hana, d0, '13:00', '15:00', 'Site visit');
    await book(api, rooms.tableId, [east, west], hana, d0, '09:00', '10:00', 'Team day');
    await book(api, rooms.tableId, [east], hana, d5, '16:00', '17:00');
    await book(api, rooms.tableId, [west], jiro, d0, '11:00', '12:00', 'Not hers');
    await book(api, rooms.tableId, [west], hana, dayFromNow(-3), '11:00', '12:00', 'Past');

    await load(page, `${server.base}/#mine`);
    const mine = page.locator('.my-bookings');
    await mine.locator(`.mine-day[data-date="${d5}"]`).waitFor();
    const days = await mine.locator('.mine-day').evaluateAll((els) => els.map((e) => [e.dataset.date,
      [...e.querySelectorAll('.mine-row')].map((r) => `${r.querySelector('.mine-when').textContent} ${r.querySelector('.mine-what').textContent}`)]));
    // The repeat of the first journey is Hana's too: only these tables' rows are checked.
    const ofThese = days.map(([date, rows]) => [date, rows.filter((r) => /Meeting rooms|Pool cars/.test(r))]).filter(([, rows]) => rows.length);
    assert.deepEqual(ofThese, [
      [d0, ['09:00–10:00 East, West · Meeting rooms · Team day', '13:00–15:00 Car 1 · Pool cars · Site visit']],
      [d5, ['16:00–17:00 East · Meeting rooms']],
    ]);

    // Change the car's end; cancel the bulk as a whole.
    const carRow = mine.locator('.mine-row', { hasText: 'Site visit' });
    await carRow.getByRole('button', { name: 'Change' }).click();
    await carRow.locator('input[type=datetime-local]').nth(1).fill(`${d0}T16:00`);
    await carRow.getByRole('button', { name: 'Save' }).click();
    await mine.locator('.alert', { hasText: 'Reservation changed.' }).waitFor();
    await mine.locator('.mine-row', { hasText: '13:00–16:00' }).waitFor();
    assert.equal((await listing(api, cars.tableId, d0, d0))[0].end_datetime, stamp(d0, '16:00'));
    const bulkRow = mine.locator('.mine-row', { hasText: 'Team day' });
    await bulkRow.getByRole('button', { name: /^Cancel reservation/ }).click();
    await bulkRow.getByRole('button', { name: /^Really cancel\?/ }).click();
    await mine.locator('.alert', { hasText: 'Reservation cancelled.' }).waitFor();
    await bulkRow.waitFor({ state: 'detached' });
    assert.deepEqual((await listing(api, rooms.tableId, d0, d0)).map((r) => r.reservation_desc), ['Not hers']);

    // A weekly series offers "this and the following" here too, found and
    // confirmed as in the reservation dialog.
    const commute = [1, 8, 15].map((n) => plusDays(d0, n));
    for (const day of commute) await book(api, cars.tableId, [car], hana, day, '08:00', '09:00', 'Commute');
    await load(page, `${server.base}/#mine`);
    const second = mine.locator(`.mine-day[data-date="${commute[1]}"] .mine-row`, { hasText: 'Commute' });
    await second.locator('.series-note', { hasText: 'This booking repeats: 1 more' }).waitFor();
    assert.ok(await second.getByRole('button', { name: /^Cancel reservation/ }).isHidden());
    assert.equal(await mine.locator(`.mine-day[data-date="${commute[2]}"] .mine-row`, { hasText: 'Commute' }).locator('.series-buttons').isHidden(), true);
    await second.getByRole('button', { name: 'Cancel this and the following ones (2 in all)' }).click();
    await second.getByRole('button', { name: 'Really cancel 2?' }).click();
    await mine.locator('.alert', { hasText: 'Cancelled 2 bookings.' }).waitFor();
    assert.deepEqual((await listing(api, cars.tableId, commute[0], commute[2])).filter((r) => r.reservation_desc === 'Commute')
      .map((r) => r.start_datetime), [stamp(commute[0], '08:00')]);

    // Someone without bookings is told how to book.
    await createUser(api, 'mia', 'Mia');
    await signIn(page, 'mia');
    await mine.locator('.mine-empty', { hasText: 'You have no bookings from today on.' }).waitFor();
    assert.match(await mine.locator('.mine-empty').innerText(), /drag across the grid/);
    assert.equal(await mine.getByRole('link', { name: 'Go to the reservations' }).getAttribute('href'), '#reservation');
    await signIn(page, 'hana');
  });

  test('my bookings marks what another account changed or cancelled since the person last looked, once', async () => {
    const { api } = server;
    const { tableId, items } = await createTable(api, 'Studios', ['Studio 1', 'Studio 2']);
    const [s1, s2] = items.map((i) => i.item_id);
    const d0 = dayFromNow(4);
    await book(api, tableId, [s1], hana, d0, '09:00', '10:00', 'Rehearsal');
    await book(api, tableId, [s2], hana, d0, '14:00', '15:00', 'Recording');
    const [rehearsal, recording] = await listing(api, tableId, d0, d0);
    // Jiro's page moves one booking and cancels the other.
    const asJiro = (method, url, body) => fetch(`${server.base}${url}`, {
      method,
      headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Kavreno-Account': 'jiro' },
      body: body && JSON.stringify(body),
    });
    assert.equal((await asJiro('PUT', `/v0/reservations?table_id=${tableId}`, { reservations: [{
      reservation_id: rehearsal.reservation_id, item_ids: [s1], user_id: hana,
      start_datetime: at(d0, '09:30'), end_datetime: at(d0, '10:30'), reservation_desc: 'Rehearsal' }] })).status, 204);
    assert.equal((await asJiro('DELETE', `/v0/reservations?table_id=${tableId}&reservation_id=${recording.reservation_id}`)).status, 204);

    await load(page, `${server.base}/#mine`);
    const mine = page.locator('.my-bookings');
    const row = mine.locator('.mine-row', { hasText: 'Rehearsal' });
    await row.locator('.mine-mark', { hasText: /^Changed by jiro on / }).waitFor();
    const cancelled = mine.locator('.mine-cancelled');
    assert.match(await cancelled.innerText(), /Studio 2, .*14:00 – cancelled by jiro on /);
    assert.match(await cancelled.innerText(), /not proved/);
    assert.equal(await mine.locator('.mine-mark').count(), 1, 'Hana\'s own changes are not marked');

    // The next visit has seen them.
    await load(page, `${server.base}/#mine`);
    await mine.locator('.mine-row', { hasText: 'Rehearsal' }).waitFor();
    assert.equal(await mine.locator('.mine-mark, .mine-cancelled').count(), 0);
  });

  test('the finder lists the items free for the whole range, on every date of a repeat, and books in one click', async () => {
    const { api } = server;
    const { tableId, items } = await createTable(api, 'Cars', ['Car 1', 'Car 2', 'Car 3']);
    const [car1, car2, car3] = items.map((i) => i.item_id);
    const d0 = dayFromNow(4);
    await book(api, tableId, [car1], jiro, d0, '10:30', '12:00');
    await book(api, tableId, [car2], jiro, plusDays(d0, 7), '09:00', '10:01');

    await showTable(page, server.base, tableId);
    await page.getByRole('button', { name: 'Find a free item' }).click();
    const finder = page.locator('dialog#finder');
    await finder.locator('#find-date').fill(d0);
    await finder.locator('#find-from').fill('10:00');
    await finder.locator('#find-to').fill('11:00');
    const free = async () => {
      await finder.getByRole('button', { name: 'Show free items' }).click();
      await finder.locator('.finder-results h4').waitFor();
      return finder.locator('.finder-list li').evaluateAll((els) => els.map((e) => e.textContent));
    };
    assert.deepEqual(await free(), ['Car 2Book Car 2', 'Car 3Book Car 3']);
    await finder.locator('#find-repeat').selectOption('weekly');
    await finder.locator('#find-count').fill('2');
    assert.deepEqual(await free(), ['Car 3Book Car 3']);
    assert.match(await finder.locator('.finder-results h4').innerText(), /on all 2 dates/);
    await finder.getByRole('button', { name: 'Book Car 3' }).click();
    await page.locator('.area-messages .alert', { hasText: 'Booked 2 dates.' }).waitFor();
    const hanas = async (from, to) => (await listing(api, tableId, from, to)).filter((r) => r.user_id === hana);
    assert.deepEqual((await hanas(d0, plusDays(d0, 7))).map((r) => [r.item_id, r.start_datetime, r.end_datetime]), [
      [car3, stamp(d0, '10:00'), stamp(d0, '11:00')], [car3, stamp(plusDays(d0, 7), '10:00'), stamp(plusDays(d0, 7), '11:00')]]);

    // Two cars together: the first two free ones come chosen, booked as one bulk.
    const d1 = plusDays(d0, 1);
    await page.getByRole('button', { name: 'Find a free item' }).click();
    await finder.locator('#find-date').fill(d1);
    await finder.locator('#find-needed').fill('2');
    assert.equal((await free()).length, 3);
    await finder.getByRole('button', { name: 'Book the chosen 2 items' }).click();
    await page.locator('.area-messages .alert', { hasText: 'Booked.' }).waitFor();
    const pair = await hanas(d1, d1);
    assert.deepEqual(pair.map((r) => r.item_id).sort(), [car1, car2].sort());
    assert.ok(pair[0].bulk_id > 0 && pair[0].bulk_id === pair[1].bulk_id);
  });

  test('"Subscribe" gives the feed\'s address for a table, an item or my bookings, and a webcal:// link', async () => {
    const { api } = server;
    const { tableId, items } = await createTable(api, 'Projectors', ['P1', 'P2']);
    await showTable(page, server.base, tableId);
    await page.locator('.reservations').getByRole('button', { name: 'Subscribe' }).click();
    const dialog = page.locator('.reservations dialog[data-testid=subscribe]');
    const url = dialog.getByLabel('Address to paste into the calendar application');
    const feed = `${server.base}/v0/reservations.ics?table_id=${tableId}`;
    assert.equal(await url.inputValue(), feed);
    assert.equal(await dialog.getByRole('link', { name: 'Open in the calendar application' }).getAttribute('href'),
      feed.replace('http://', 'webcal://'));
    await dialog.getByLabel('One item').check();
    await dialog.getByLabel('Item', { exact: true }).selectOption(String(items[1].item_id));
    assert.equal(await url.inputValue(), `${feed}&item_id=${items[1].item_id}`);
    await dialog.getByLabel('Only my bookings', { exact: true }).check();
    assert.equal(await url.inputValue(), `${feed}&user_id=${hana}`);
    await dialog.getByRole('button', { name: 'Close' }).click();

    // My bookings lists every table: its address is the person's feed over
    // all of them, which a calendar application reads with her bookings of
    // both tables; one table narrows it, starting on the table last shown.
    const other = await createTable(api, 'Desks', ['Desk 1']);
    const day = dayFromNow(3);
    await book(api, tableId, [items[0].item_id], hana, day, '09:00', '10:00', 'Demo');
    await book(api, other.tableId, [other.items[0].item_id], hana, day, '13:00', '14:00');
    await book(api, other.tableId, [other.items[0].item_id], jiro, day, '15:00', '16:00');
    await load(page, `${server.base}/#mine`);
    // Her rows show once the page knows who she is; the dialog opened before
    // that offers the choices of someone not signed in.
    await page.locator('.my-bookings .mine-row').first().waitFor();
    await page.locator('.my-bookings').getByRole('button', { name: 'Subscribe' }).click();
    const mineDialog = page.locator('.my-bookings dialog[data-testid=subscribe]');
    const mineUrl = mineDialog.getByLabel('Address to paste into the calendar application');
    assert.ok(await mineDialog.getByLabel('All my bookings, on every table').isChecked());
    assert.ok(await mineDialog.getByLabel('Reservation table').isDisabled());
    assert.equal(await mineUrl.inputValue(), `${server.base}/v0/reservations.ics?user_id=${hana}`);
    const ics = await (await fetch(await mineUrl.inputValue())).text();
    const locations = [...ics.matchAll(/^LOCATION:(.*)\r$/gm)].map((m) => m[1]);
    assert.ok(locations.includes('P1 (Projectors)') && locations.includes('Desk 1 (Desks)'), locations.join('|'));
    assert.ok(!/次郎/.test(ics));
    await mineDialog.getByLabel('Only my bookings', { exact: true }).check();
    assert.equal(await mineDialog.getByLabel('Reservation table').inputValue(), String(tableId));
    assert.equal(await mineUrl.inputValue(), `${feed}&user_id=${hana}`);
  });
});

describe('a server that refuses overlaps', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer({ settings: '[httpd]\nRejectOverlaps=1\n' });
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('offers no "Book anyway", and a booking that lost the race says why and stores nothing', async () => {
    const { api } = server;
    const { page } = browser;
    const hana = await createUser(api, 'hana', '花子');
    const jiro = await createUser(api, 'jiro', '次郎');
    const { tableId, items } = await createTable(api, 'Rooms', ['Room A']);
    const room = items[0].item_id;
    const d0 = dayFromNow(2);
    await book(api, tableId, [room], jiro, d0, '10:00', '11:00');
    const probe = await fetch(
      `${server.base}/v0/reservations?table_id=${tableId}&start_datetime=${d0}T00:00:00Z&end_datetime=${d0}T01:00:00Z`,
      { headers: { Accept: 'application/json' } },
    );
    assert.equal(probe.headers.get('X-Kavreno-Reject-Overlaps'), '1', 'the listing says overlaps are refused');

    await page.goto(`${server.base}/`);
    await signIn(page, 'hana');
    await showTable(page, server.base, tableId);
    await page.locator('#new-reservation').click();
    const dialog = page.locator('dialog#booking');
    await dialog.locator(`input[name=item][value="${room}"]`).check();
    await dialog.locator('#book-start').fill(`${d0}T10:30`);
    await dialog.locator('#book-end').fill(`${d0}T11:30`);
    await dialog.getByRole('button', { name: 'Book', exact: true }).click();
    const warning = dialog.locator('.warnings .alert');
    await warning.waitFor();
    assert.match(await warning.innerText(), /Room A: 次郎[\s\S]*does not take bookings that overlap/);
    assert.equal(await dialog.locator('button.anyway').count(), 0);

    // The slot looked free when the page checked (Jiro booked just after):
    // the server's refusal is what the person reads.
    await page.route('**/v0/reservations?*', async (route) => {
      if (route.request().method() !== 'GET' || route.request().url().includes('last_uses')) return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, json: { reservations: [] } });
    });
    await dialog.getByRole('button', { name: 'Book', exact: true }).click();
    const refused = dialog.locator('.dialog-messages .overlap-refused');
    await refused.waitFor();
    const text = await refused.innerText();
    assert.match(text, /The reservation was not booked\.[\s\S]*Someone else has booked that time already\./);
    assert.match(text, /Room A/);
    assert.match(text, /Nothing of this booking was stored/);
    await page.unroute('**/v0/reservations?*');
    assert.deepEqual((await listing(api, tableId, d0, d0)).map((r) => r.user_id), [jiro]);
    assert.ok(hana);
  });
});
