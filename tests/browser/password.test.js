// The registry password in the pages: the first write asks for it, a wrong
// one is said so, the right one saves, and later writes of the session do not
// ask again.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';

// The stored form of the settings key, made here independently of the server.
function registryHash(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32, { N: 16384, r: 8, p: 1 });
  return `scrypt$16384$8$1$${salt.toString('base64')}$${hash.toString('base64')}`;
}

describe('registry password', () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServer({ settings: `[httpd]\nRegistryPasswordHash=${registryHash('open sesame')}\n` });
    browser = await openBrowser();
    page = browser.page;
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('asks once, says when the password is wrong, and saves with the right one', async () => {
    const { api } = server;
    assert.equal((await api.post('/v0/users', { users: [{ user_account: 'x', user_name: 'X' }] })).status, 401);

    await page.goto(`${server.base}/registry/#users`);
    const addUser = page.locator('[data-add=users]');
    await addUser.locator('input[name=user_account]').fill('hanako');
    await addUser.locator('input[name=user_name]').fill('Hanako');
    await addUser.getByRole('button', { name: 'Add' }).click();

    const dialog = page.getByRole('dialog', { name: 'Registry password' });
    await dialog.waitFor();
    assert.equal(await dialog.getByRole('alert').isVisible(), false);
    await dialog.getByLabel('Password').fill('open sesami');
    await dialog.getByRole('button', { name: 'OK' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'The password is wrong' }).waitFor();
    assert.equal((await api.get('/v0/users?user_account=hanako')).data.users.length, 0);

    await dialog.getByLabel('Password').fill('open sesame');
    await dialog.getByRole('button', { name: 'OK' }).click();
    await page.locator('[data-list=users] input[name=user_account][value=hanako]').waitFor();
    assert.equal(await dialog.isVisible(), false);
    assert.equal((await api.get('/v0/users?user_account=hanako')).data.users.length, 1);

    // The next write of the session goes without asking.
    await addUser.locator('input[name=user_account]').fill('jiro');
    await addUser.locator('input[name=user_name]').fill('Jiro');
    await addUser.getByRole('button', { name: 'Add' }).click();
    await page.locator('[data-list=users] input[name=user_account][value=jiro]').waitFor();
    assert.equal(await dialog.isVisible(), false);
  });
});
