// The registry pages: creating users, reservation tables with items and
// boards, ordering by drag and drop and by keyboard, disabling, and a refusal
// that keeps what was typed.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createTable } from './support/fixtures.js';

describe('registry pages', () => {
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

  test('creates a user, a reservation table with three items and a board with the user on it', async () => {
    const { api } = server;
    await page.goto(`${server.base}/registry/#users`);
    const addUser = page.locator('[data-add=users]');
    await addUser.locator('input[name=user_account]').fill('taro');
    await addUser.locator('input[name=user_name]').fill('山田 太郎');
    await addUser.locator('input[name=user_prefix]').fill('営業');
    await addUser.getByRole('button', { name: 'Add' }).click();
    await page.locator('[data-list=users] input[name=user_account][value=taro]').waitFor();
    const users = (await api.get('/v0/users?user_account=taro')).data.users;
    assert.equal(users.length, 1);
    assert.equal(users[0].user_name, '山田 太郎');
    assert.equal(users[0].user_prefix, '営業');

    await page.goto(`${server.base}/registry/#tables`);
    const addTable = page.locator('[data-add=tables]');
    await addTable.locator('input[name=table_name]').fill('Meeting rooms');
    await addTable.locator('input[name=duration_days]').fill('30');
    await addTable.locator('.help', { hasText: 'How many days ahead a reservation may reach' }).waitFor();
    await addTable.getByRole('button', { name: 'Add' }).click();
    const row = page.locator('[data-list=tables] .list-row').filter({ has: page.locator('input[value="Meeting rooms"]') });
    await row.locator('button[data-items]').click();
    await page.getByRole('heading', { name: 'Items of Meeting rooms' }).waitFor();
    const addItem = page.locator('[data-add=items]');
    for (const name of ['Room A', 'Room B', 'Room C']) {
      await addItem.locator('input[name=item_name]').fill(name);
      await addItem.getByRole('button', { name: 'Add' }).click();
      await page.locator(`[data-list=items] input[value="${name}"]`).waitFor();
    }
    const table = (await api.get('/v0/tables')).data.tables.find((t) => t.table_name === 'Meeting rooms');
    assert.equal(table.duration_days, 30);
    const items = (await api.get(`/v0/items?table_id=${table.table_id}`)).data.items;
    assert.deepEqual(items.map((i) => i.item_name), ['Room A', 'Room B', 'Room C']);

    await page.goto(`${server.base}/registry/#boards`);
    const addBoard = page.locator('[data-add=inoutboards]');
    await addBoard.locator('input[name=board_name]').fill('Sales');
    await addBoard.getByRole('button', { name: 'Add' }).click();
    const boardRow = page.locator('[data-list=inoutboards] .list-row').filter({ has: page.locator('input[value="Sales"]') });
    await boardRow.locator('button[data-members]').click();
    await page.getByRole('heading', { name: 'Users on Sales' }).waitFor();
    const members = page.locator('[data-editor=members]');
    await members.locator('select[name=user]').selectOption({ label: '営業 山田 太郎 – taro' });
    await members.getByRole('button', { name: 'Place' }).click();
    await members.locator('.list-row', { hasText: '山田 太郎' }).waitFor();
    const board = (await api.get('/v0/inoutboards')).data.inoutboards.find((b) => b.board_name === 'Sales');
    const attendance = (await api.get('/v0/attendance')).data.attendance;
    assert.deepEqual(attendance.map((a) => [a.user_id, a.board_id]), [[users[0].user_id, board.board_id]]);
  });

  test('orders items by drag and drop and by the arrow keys, and disables one', async () => {
    const { api } = server;
    const { tableId } = await createTable(api, 'Vehicles', ['Car 1', 'Car 2', 'Car 3']);
    const names = async () => (await api.get(`/v0/items?table_id=${tableId}`)).data.items.map((i) => i.item_name);

    await page.goto(`${server.base}/registry/#tables`);
    await page.locator('[data-list=tables] .list-row').filter({ has: page.locator('input[value="Vehicles"]') })
      .locator('button[data-items]').click();
    const list = page.locator('[data-list=items]');
    const rowOf = (name) => list.locator('.list-row').filter({ has: page.locator(`input[value="${name}"]`) });
    await rowOf('Car 3').waitFor();

    // Car 3 dropped on Car 1 takes the first place.
    await rowOf('Car 3').locator('.handle').dragTo(rowOf('Car 1'));
    await page.locator('[data-editor=items] .alert', { hasText: 'Order saved.' }).waitFor();
    assert.deepEqual(await names(), ['Car 3', 'Car 1', 'Car 2']);
    await assert.doesNotReject(list.locator('.list-row').first().locator('input[value="Car 3"]').waitFor());

    // The arrow keys on a focused handle move its row; the handle keeps the focus.
    await rowOf('Car 3').locator('.handle').focus();
    await page.keyboard.press('ArrowDown');
    await list.locator('.list-row').nth(1).locator('input[value="Car 3"]').waitFor();
    assert.deepEqual(await names(), ['Car 1', 'Car 3', 'Car 2']);
    assert.equal(await page.evaluate(() => document.activeElement.closest('.list-row').querySelector('input').value), 'Car 3');
    await page.keyboard.press('ArrowDown');
    await list.locator('.list-row').nth(2).locator('input[value="Car 3"]').waitFor();
    assert.deepEqual(await names(), ['Car 1', 'Car 2', 'Car 3']);

    await rowOf('Car 2').locator('input[name=disable]').check();
    await rowOf('Car 2').getByRole('button', { name: 'Save' }).click();
    await rowOf('Car 2').and(page.locator('.is-disabled')).waitFor();
    assert.deepEqual(await names(), ['Car 1', 'Car 3']);
    const all = (await api.get(`/v0/items?table_id=${tableId}&with_disable=1`)).data.items;
    assert.equal(all.find((i) => i.item_name === 'Car 2').disable, 1);
  });

  test('replaces the special days of a range, widens it for a day outside, and removes the last day', async () => {
    const { api } = server;
    const days = async (from, to) => (await api.get(`/v0/calendar?start_date=${from}T12:00:00Z&end_date=${to}T12:00:00Z`)).data.calendar;
    assert.equal((await api.put('/v0/calendar?start_date=2030-06-10T12:00:00Z&end_date=2030-06-10T12:00:00Z',
      { calendar: [{ date: '2030-06-10T12:00:00Z', type: 'sh' }] })).status, 204);
    await page.goto(`${server.base}/registry/#calendar`);
    const panel = page.locator('[data-editor=calendar]');
    const show = async (from, to) => {
      await page.locator('#cal-from').fill(from);
      await page.locator('#cal-to').fill(to);
      await panel.getByRole('button', { name: 'Show' }).click();
    };
    const listed = () => panel.locator('.cal-row input[name=date]').evaluateAll((els) => els.map((e) => e.value));
    await show('2030-05-01', '2030-05-31');
    for (const date of ['2030-05-03', '2030-05-06', '2030-06-12']) {
      await panel.getByRole('button', { name: 'Add a day' }).click();
      await panel.locator('.cal-row input[name=date]').last().fill(date);
    }
    // The day outside widens the range, and the days of the added stretch join the list.
    await panel.locator('.alert', { hasText: 'The range now runs from 2030-05-01 to 2030-06-12' }).waitFor();
    assert.equal(await page.locator('#cal-to').inputValue(), '2030-06-12');
    assert.deepEqual(await listed(), ['2030-05-03', '2030-05-06', '2030-06-12', '2030-06-10']);
    // Types read as words.
    assert.equal(await panel.locator('.cal-row select[name=type]').first().evaluate((s) => s.selectedOptions[0].text), 'Holiday');
    await panel.getByRole('button', { name: 'Save the range' }).click();
    await panel.locator('.alert', { hasText: 'Saved.' }).waitFor();
    assert.deepEqual((await days('2030-05-01', '2030-06-30')).map((d) => d.date), ['2030-05-03', '2030-05-06', '2030-06-10', '2030-06-12']);

    // June's days removed, the last one too: the range is left empty.
    await show('2030-06-01', '2030-06-30');
    await panel.locator('.cal-row').nth(1).waitFor();
    while (await panel.locator('.cal-row').count()) await panel.locator('.cal-row').first().getByRole('button', { name: 'Delete' }).click();
    await panel.getByRole('button', { name: 'Save the range' }).click();
    await panel.locator('.alert', { hasText: 'the range has no special days now' }).waitFor();
    assert.deepEqual(await days('2030-06-01', '2030-06-30'), []);
    assert.deepEqual((await days('2030-05-01', '2030-05-31')).map((d) => d.date), ['2030-05-03', '2030-05-06']);
  });

  test('a refused change shows the problem as a message and keeps what was typed', async () => {
    const { api } = server;
    await api.post('/v0/users', { users: [{ user_account: 'kimura', user_name: '木村' }, { user_account: 'sato', user_name: '佐藤' }] });
    await page.goto(`${server.base}/registry/#users`);
    const addUser = page.locator('[data-add=users]');
    await addUser.locator('input[name=user_account]').fill('kimura');
    await addUser.locator('input[name=user_name]').fill('木村 二郎');
    await addUser.locator('input[name=user_desc]').fill('second Kimura');
    await addUser.getByRole('button', { name: 'Add' }).click();

    // The refusal shows beside the form, says what it means and takes the focus.
    const alert = addUser.locator('.alert-error');
    await alert.waitFor();
    const text = await alert.innerText();
    assert.match(text, /A user with this account exists already/);
    assert.match(text, /Check the database restrictions\./, 'the server\'s own text stays');
    assert.doesNotMatch(text, /[{}]|"Title"/, 'the problem is shown as words, not as JSON');
    assert.ok(await alert.evaluate((el) => el === document.activeElement));
    assert.equal(await addUser.locator('input[name=user_name]').inputValue(), '木村 二郎');
    assert.equal(await addUser.locator('input[name=user_desc]').inputValue(), 'second Kimura');

    // An unsaved edit of a row survives a refused save and the reload after a reorder.
    const satoRow = page.locator('[data-list=users] .list-row').filter({ has: page.locator('input[value="sato"]') });
    await satoRow.locator('input[name=user_account]').fill('kimura');
    await satoRow.locator('input[name=user_desc]').fill('typed, not saved');
    await satoRow.getByRole('button', { name: 'Save' }).click();
    await satoRow.locator('.alert-error', { hasText: 'Another user has this account already' }).waitFor();
    const firstHandle = page.locator('[data-list=users] .list-row .handle').first();
    await firstHandle.focus();
    await page.keyboard.press('ArrowDown');
    await page.locator('[data-editor=users] .alert', { hasText: 'Order saved.' }).waitFor();
    const edited = page.locator('[data-list=users] .list-row.dirty');
    assert.equal(await edited.locator('input[name=user_desc]').inputValue(), 'typed, not saved');
    assert.equal(await edited.locator('input[name=user_account]').inputValue(), 'kimura');
    assert.equal((await api.get('/v0/users?user_account=sato')).data.users.length, 1, 'the refused change stored nothing');

    // A user placed on a board cannot be deleted: the row says to disable instead.
    const kimura = (await api.get('/v0/users?user_account=kimura')).data.users[0].user_id;
    assert.equal((await api.post('/v0/inoutboards', { inoutboards: [{ board_name: 'Hall' }] })).status, 201);
    const hall = (await api.get('/v0/inoutboards')).data.inoutboards.find((b) => b.board_name === 'Hall').board_id;
    assert.equal((await api.post('/v0/attendance', { attendance: [{ user_id: kimura, board_id: hall }] })).status, 201);
    const kimuraRow = page.locator('[data-list=users] .list-row').filter({ has: page.locator('input[name=user_name][value="木村"]') });
    await kimuraRow.getByRole('button', { name: 'Delete – 木村 (kimura)' }).click();
    await kimuraRow.getByRole('button', { name: 'Really delete? – 木村 (kimura)' }).click();
    await kimuraRow.locator('.alert-error', { hasText: 'is placed on a board' }).waitFor();
    assert.match(await kimuraRow.locator('.alert-error').innerText(), /Tick "Disabled" and save instead/);
  });
});
