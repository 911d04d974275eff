// The reservation view: sign in, book two items as one bulk by dragging
// across the grid, see it in the week view, change it, the warning before a
// booking over an existing one, cancel; and a refused booking's message.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, signIn, load } from './support/fixtures.js';

const DAY = '2030-06-12'; // a Wednesday
const range = `start_datetime=${DAY}T00:00:00%2B09:00&end_datetime=${DAY}T23:59:59%2B09:00`;

// Drags from one grid cell to another with the mouse.
async function dragCells(page, from, to) {
  const box = async ({ item, slot }) =>
    page.locator(`.tl-row[data-item-id="${item}"] .tl-cell[data-slot="${slot}"]`).boundingBox();
  const a = await box(from);
  const b = await box(to);
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

// Shows the table's grid for DAY in the day view.
async function openDay(page, base, tableId) {
  await load(page, `${base}/#reservation`);
  await page.locator('#table').selectOption(String(tableId));
  await page.locator('.segmented button[data-mode=day]').click();
  await page.locator('input[type=date][aria-label=Date]').fill(DAY);
  await page.locator(`.timeline[data-table="${tableId}"][data-start="${DAY}"]`).waitFor();
}

describe('reservations', () => {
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

  test('books two items as one bulk, shows it in the week view, changes it and cancels it', async () => {
    const { api } = server;
    const userId = await createUser(api, 'hana', '花子', { user_prefix: '山田' });
    const { tableId, items } = await createTable(api, 'Cars', ['Car 1', 'Car 2', 'Car 3']);
    const [car1, car2, car3] = items.map((i) => i.item_id);
    const listing = async () => (await api.get(`/v0/reservations?table_id=${tableId}&${range}`)).data.reservations;
    assert.equal((await api.put(`/v0/calendar?start_date=${DAY}T12:00:00Z&end_date=${DAY}T12:00:00Z`,
      { calendar: [{ date: `${DAY}T12:00:00Z`, type: 'sh' }] })).status, 204);
    // Car 3 is out now (a reservation around this moment, far from DAY).
    const hour = 3600e3;
    assert.equal((await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [{ item_ids: [car3], user_id: userId,
      start_datetime: new Date(Date.now() - hour).toISOString(), end_datetime: new Date(Date.now() + hour).toISOString() }] })).status, 201);

    await page.goto(`${server.base}/`);
    await signIn(page, 'hana');
    // This week's view says who has each item now; another day's does not.
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('.segmented button[data-mode=week]').click();
    await page.locator(`.tl-row[data-item-id="${car3}"] .now`, { hasText: /^Now: 花子/ }).waitFor();
    assert.equal(await page.locator(`.tl-row[data-item-id="${car1}"] .now`).innerText(), 'Free now');
    await openDay(page, server.base, tableId);
    assert.equal(await page.locator('.now').count(), 0);
    assert.match(await page.locator(`.tl-day.special[data-date="${DAY}"]`).innerText(), /Holiday/);

    // 10:00 is slot 20 of a day in half hours; the drag ends in the 11:30 slot.
    await dragCells(page, { item: car1, slot: 20 }, { item: car2, slot: 23 });
    const booking = page.locator('dialog#booking');
    await booking.waitFor();
    const checked = await booking.locator('input[name=item]:checked').evaluateAll((els) => els.map((e) => Number(e.value)));
    assert.deepEqual(checked, [car1, car2]);
    assert.equal(await booking.locator('#book-start').inputValue(), `${DAY}T10:00`);
    assert.equal(await booking.locator('#book-end').inputValue(), `${DAY}T12:00`);
    await booking.locator('#book-desc').fill('Client visit');
    await booking.getByRole('button', { name: 'Book', exact: true }).click();
    await page.locator('.alert', { hasText: 'Booked.' }).waitFor();

    let rows = await listing();
    assert.equal(rows.length, 2);
    assert.deepEqual(rows.map((r) => r.item_id).sort(), [car1, car2].sort());
    assert.ok(rows[0].bulk_id > 0 && rows.every((r) => r.bulk_id === rows[0].bulk_id), 'one bulk');
    assert.ok(rows.every((r) => r.user_id === userId && r.reservation_desc === 'Client visit'));
    assert.equal(rows[0].start_datetime, `${DAY}T10:00:00.000+09:00`);
    assert.equal(rows[0].end_datetime, `${DAY}T12:00:00.000+09:00`);
    const bulkId = rows[0].bulk_id;

    await page.locator('.segmented button[data-mode=week]').click();
    await page.locator('.timeline.mode-week[data-start="2030-06-10"]').waitFor();
    for (const item of [car1, car2]) {
      const bar = page.locator(`.tl-row[data-item-id="${item}"] .tl-bar[data-bulk-id="${bulkId}"]`);
      await bar.waitFor();
      assert.match(await bar.innerText(), /花子 · Client visit/);
    }
    assert.equal(await page.locator(`.tl-row[data-item-id="${car3}"] .tl-bar`).count(), 0);

    // The change keeps the bulk: two items, the second moved to Car 3.
    await page.locator(`.tl-row[data-item-id="${car1}"] .tl-bar`).click();
    const detail = page.locator('dialog#reservation');
    await detail.getByRole('heading', { name: 'Bulk reservation of 2 items' }).waitFor();
    await detail.locator('select[name=item]').nth(1).selectOption(String(car3));
    await detail.locator('#edit-end').fill(`${DAY}T13:00`);
    await detail.locator('#edit-desc').fill('Client visit, longer');
    await detail.getByRole('button', { name: 'Save changes' }).click();
    await page.locator('.alert', { hasText: 'Reservation changed.' }).waitFor();
    rows = await listing();
    assert.deepEqual(rows.map((r) => r.item_id).sort(), [car1, car3].sort());
    assert.ok(rows.every((r) => r.bulk_id === bulkId && r.end_datetime === `${DAY}T13:00:00.000+09:00` &&
      r.reservation_desc === 'Client visit, longer'));
    await page.locator(`.tl-row[data-item-id="${car3}"] .tl-bar[data-bulk-id="${bulkId}"]`).waitFor();

    // Booking over it warns first, naming who has the item; closing books nothing.
    await page.locator('#new-reservation').click();
    await booking.locator(`input[name=item][value="${car3}"]`).check();
    await booking.locator('#book-start').fill(`${DAY}T12:30`);
    await booking.locator('#book-end').fill(`${DAY}T14:00`);
    await booking.getByRole('button', { name: 'Book', exact: true }).click();
    const warning = booking.locator('.warnings .alert');
    await warning.waitFor();
    assert.match(await warning.innerText(), /Already reserved[\s\S]*Car 3: 花子/);
    // Going ahead is a secondary button inside the warning, not the main one.
    const anyway = booking.getByRole('button', { name: 'Book anyway, overlapping' });
    assert.equal(await anyway.getAttribute('class'), 'anyway');
    assert.equal(await booking.locator('button.primary').innerText(), 'Book');
    await booking.getByRole('button', { name: 'Close', exact: true }).click();
    assert.equal((await listing()).length, 2);

    // Cancelling one row of the bulk cancels the whole bulk.
    await page.locator(`.tl-row[data-item-id="${car3}"] .tl-bar`).click();
    await detail.getByRole('button', { name: 'Cancel reservation' }).click();
    await detail.getByRole('button', { name: 'Really cancel?' }).click();
    await page.locator('.alert', { hasText: 'Reservation cancelled.' }).waitFor();
    assert.deepEqual(await listing(), []);
    await page.locator('.tl-bar').first().waitFor({ state: 'detached' });
  });

  test('refuses a booking in the past or beyond the table\'s days ahead; an overlap is marked by more than colour', async () => {
    const { api } = server;
    const userId = await createUser(api, 'aki', '秋');
    assert.equal((await api.post('/v0/tables', { tables: [{ table_name: 'Vans', duration_days: 30 }] })).status, 201);
    const tableId = (await api.get('/v0/tables')).data.tables.find((t) => t.table_name === 'Vans').table_id;
    assert.equal((await api.post(`/v0/items?table_id=${tableId}`, { items: [{ item_name: 'Van 1' }] })).status, 201);
    const van = (await api.get(`/v0/items?table_id=${tableId}`)).data.items[0].item_id;
    const listing = async () => (await api.get(`/v0/reservations?table_id=${tableId}&${range}`)).data.reservations;

    await page.goto(`${server.base}/`);
    await signIn(page, 'aki');
    await load(page, `${server.base}/#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('#new-reservation').click();
    const booking = page.locator('dialog#booking');
    await booking.locator(`input[name=item][value="${van}"]`).check();
    const local = (d) => new Intl.DateTimeFormat('sv-SE', { timeZone: 'Asia/Tokyo' }).format(d);
    const daysFromNow = (n) => local(new Date(Date.now() + n * 86400e3));
    for (const [from, to, message] of [
      [`${daysFromNow(-2)}T10:00`, `${daysFromNow(-2)}T11:00`, 'A reservation cannot lie in the past'],
      [`${DAY}T10:00`, `${DAY}T11:00`, 'up to 30 days ahead'],
    ]) {
      await booking.locator('#book-start').fill(from);
      await booking.locator('#book-end').fill(to);
      await booking.getByRole('button', { name: 'Book', exact: true }).click();
      await booking.locator('.dialog-messages .alert', { hasText: message }).waitFor();
    }
    assert.deepEqual(await listing(), []);

    // Two bookings of one van at the same time: both bars carry the mark
    // and say so in words.
    const when = { start_datetime: `${daysFromNow(3)}T10:00:00+09:00`, end_datetime: `${daysFromNow(3)}T11:00:00+09:00` };
    for (let i = 0; i < 2; i++) {
      assert.equal((await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [{ item_ids: [van], user_id: userId, ...when }] })).status, 201);
    }
    await booking.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('input[type=date][aria-label=Date]').fill(daysFromNow(3));
    const bars = page.locator('.tl-bar.conflict');
    await bars.nth(1).waitFor();
    for (const bar of await bars.all()) {
      assert.equal((await bar.locator('.conflict-mark').textContent()).trim(), '⚠');
      assert.match(await bar.textContent(), /Overlaps another reservation of this item/);
    }
  });

  test('a read error goes away once the server answers again', async () => {
    const { api } = server;
    const { tableId } = await createTable(api, 'Desks', ['Desk 1']);
    await load(page, `${server.base}/?refresh=1#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator(`.timeline[data-table="${tableId}"]`).waitFor();
    await page.route('**/v0/reservations**', (route) => route.abort());
    const alert = page.locator('.reservations .area-messages .alert-error', { hasText: 'The reservations could not be read.' });
    await alert.waitFor();
    assert.match(await alert.innerText(), /Cannot reach the server/);
    await page.unroute('**/v0/reservations**');
    await alert.waitFor({ state: 'detached' });
    await page.locator(`.timeline[data-table="${tableId}"] .tl-row[data-item-id]`).waitFor();
  });

  test('booking an item deleted meanwhile shows a readable message and keeps the typed text', async () => {
    const { api } = server;
    await createUser(api, 'jiro', '次郎');
    const { tableId, items } = await createTable(api, 'Projectors', ['Projector 1', 'Projector 2']);
    const gone = items[1].item_id;

    await page.goto(`${server.base}/`);
    await signIn(page, 'jiro');
    await openDay(page, server.base, tableId);
    assert.equal((await api.del(`/v0/items?table_id=${tableId}&item_id=${gone}`)).status, 204);

    await dragCells(page, { item: gone, slot: 28 }, { item: gone, slot: 29 });
    const booking = page.locator('dialog#booking');
    await booking.locator('#book-desc').fill('Slides for the talk');
    await booking.getByRole('button', { name: 'Book', exact: true }).click();

    const alert = booking.locator('.alert-error');
    await alert.waitFor();
    const text = await alert.innerText();
    assert.match(text, /The reservation was not booked\./);
    assert.match(text, /Conflict/);
    assert.match(text, /Check the database restrictions\./);
    assert.doesNotMatch(text, /[{}]|"Title"/);
    assert.ok(await booking.evaluate((d) => d.open), 'the dialog stays open');
    assert.equal(await booking.locator('#book-desc').inputValue(), 'Slides for the talk');
    assert.ok(await booking.locator(`input[name=item][value="${gone}"]`).isChecked());
    assert.deepEqual((await api.get(`/v0/reservations?table_id=${tableId}&${range}`)).data.reservations, []);
  });
});
