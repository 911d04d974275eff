// The in/out page through the day: "since" beside each status, and a booking
// running now offered as the note in one click.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, placeOnBoard, setConfig, signIn, load } from './support/fixtures.js';

// HH:MM and the date as the browser (Asia/Tokyo) shows them.
const hhmm = (d) => new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Tokyo', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);

describe('in/out board through the day', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    await setConfig(server.api, { inoutboard: 'true' });
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('clocking in shows since when; the running booking becomes the note in one click', async () => {
    const { api } = server;
    const ken = await createUser(api, 'ken', 'Ken');
    const lee = await createUser(api, 'lee', 'Lee');
    await placeOnBoard(api, ken, 1);
    await placeOnBoard(api, lee, 1);
    const { tableId, items } = await createTable(api, 'Rooms', ['Room A', 'Room B']);
    const now = new Date();
    const end = new Date(now.getTime() + 90 * 60e3);
    end.setSeconds(0, 0);
    // Lee's booking is not Ken's: only Ken's own running booking is offered.
    for (const [item, user] of [[items[0].item_id, ken], [items[1].item_id, lee]]) {
      assert.equal((await api.post(`/v0/reservations?table_id=${tableId}`, { reservations: [{ item_ids: [item], user_id: user,
        start_datetime: new Date(now.getTime() - 30 * 60e3).toISOString(), end_datetime: end.toISOString(), reservation_desc: '' }] })).status, 201);
    }

    const { page } = browser;
    await load(page, `${server.base}/?refresh=600#inoutboard`);
    await signIn(page, 'ken');
    const mine = page.locator(`.my-status .member.mine[data-user-id="${ken}"]`);
    await mine.waitFor();
    await mine.locator('button.clock').click();
    await mine.locator('.status', { hasText: 'In' }).waitFor();
    const since = await mine.locator('.since').innerText();
    assert.match(since, /^since \d\d:\d\d$/);
    const said = since.slice(6);
    const t = new Date();
    assert.ok([hhmm(t), hhmm(new Date(t.getTime() - 60e3))].includes(said), `${said} is about now`);
    // Everyone's row on the board says it too.
    assert.equal(await page.locator(`.boards .member[data-user-id="${ken}"] .since`).innerText(), since);

    const text = `Room A until ${hhmm(end)}`;
    const offer = mine.locator('button.booking-note');
    assert.deepEqual(await offer.allInnerTexts(), [`Note: ${text}`]);
    await offer.click();
    await mine.locator('input.note').and(page.locator(`[value="${text}"]`)).waitFor();
    const row = (await api.get(`/v0/attendance?user_id=${ken}`)).data.attendance[0];
    assert.equal(row.description, text);
    assert.equal(row.clock_status, 1, 'the status stays');
    assert.equal(await offer.count(), 0, 'offered no more once it is the note');
  });
});
