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
    await openDay(page, server.base, tableId);
    assert.match(await page.locator(`.tl-row[data-item-id="${car3}"] .now`).innerText(), /^Now: 花子/);
    assert.equal(await page.locator(`.tl-row[data-item-id="${car1}"] .now`).innerText(), 'Free now');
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
    await booking.getByRole('button', { name: 'Book anyway' }).waitFor();
    await booking.getByRole('button', { name: 'Close' }).click();
    assert.equal((await listing()).length, 2);

    // Cancelling one row of the bulk cancels the whole bulk.
    await page.locator(`.tl-row[data-item-id="${car3}"] .tl-bar`).click();
    await detail.getByRole('button', { name: 'Cancel reservation' }).click();
    await detail.getByRole('button', { name: 'Really cancel?' }).click();
    await page.locator('.alert', { hasText: 'Reservation cancelled.' }).waitFor();
    assert.deepEqual(await listing(), []);
    await page.locator('.tl-bar').first().waitFor({ state: 'detached' });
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
