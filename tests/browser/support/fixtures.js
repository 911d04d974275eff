// Rows made through the API for the journeys that start from existing data.
import assert from 'node:assert/strict';

export async function createUser(api, account, name, extra = {}) {
  const r = await api.post('/v0/users', { users: [{ user_account: account, user_name: name, ...extra }] });
  assert.equal(r.status, 201, `create user ${account}`);
  const found = await api.get(`/v0/users?user_account=${encodeURIComponent(account)}`);
  return found.data.users[0].user_id;
}

// Resolves to {tableId, items: [{item_id, item_name}, ...]} in display order.
export async function createTable(api, name, itemNames) {
  assert.equal((await api.post('/v0/tables', { tables: [{ table_name: name }] })).status, 201);
  const tables = (await api.get('/v0/tables')).data.tables;
  const tableId = tables.find((t) => t.table_name === name).table_id;
  const r = await api.post(`/v0/items?table_id=${tableId}`, { items: itemNames.map((n) => ({ item_name: n })) });
  assert.equal(r.status, 201);
  return { tableId, items: (await api.get(`/v0/items?table_id=${tableId}`)).data.items };
}

export async function createBoard(api, name) {
  assert.equal((await api.post('/v0/inoutboards', { inoutboards: [{ board_name: name }] })).status, 201);
  return (await api.get('/v0/inoutboards')).data.inoutboards.find((b) => b.board_name === name).board_id;
}

export async function placeOnBoard(api, userId, boardId) {
  assert.equal((await api.post('/v0/attendance', { attendance: [{ user_id: userId, board_id: boardId }] })).status, 201);
}

export async function setConfig(api, values) {
  const config = Object.entries(values).map(([item, value]) => ({ item, value }));
  assert.equal((await api.put('/v0/configuration', { config })).status, 204);
}

// Signs in on the user page as the person would: types the account.
// A browser that remembers someone else first says "Not you?".
export async function signIn(page, account) {
  await page.locator('#account, [data-testid=me]').first().waitFor();
  if (await page.locator('[data-testid=me]').count()) await page.locator('.whoami button.link').first().click();
  await page.locator('#account').fill(account);
  await page.locator('form.signin button[type=submit]').click();
  await page.locator('[data-testid=me]').filter({ hasText: account }).waitFor();
}

// Loads url afresh even when the page shows it already (a navigation to the
// same address with a #fragment would not reload the page).
export async function load(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
}
