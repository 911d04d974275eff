// The registry password in the pages: the first write asks for it, a wrong
// one is said so, the right one saves, and later writes of the session do not
// ask again; a refusal is told in the page's language and undoes the colour
// style's preview. Without a password the registry says it is open to
// everyone and how to set one.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { contrast, axeFindings } from './support/look.js';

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
    assert.equal(await page.locator('.registry-protection.alert').count(), 0, 'no "open to everyone" notice');
  });

  test('a refused save is told in Japanese and takes back the colour style it showed', async () => {
    const ja = await openBrowser({ locale: 'ja-JP' });
    try {
      await ja.page.goto(`${server.base}/registry/#config`);
      const style = ja.page.locator('#cfg-style');
      await style.locator('option').first().waitFor({ state: 'attached' });
      const stored = await ja.page.evaluate(() => document.documentElement.dataset.style);
      await style.selectOption('styleDark');
      assert.equal(await ja.page.evaluate(() => document.documentElement.dataset.style), 'styleDark', 'the preview');
      await ja.page.locator('.config-form button[type=submit]').click();
      const prompt = ja.page.getByRole('dialog', { name: '登録パスワード' });
      await prompt.waitFor();
      await prompt.getByRole('button', { name: 'キャンセル' }).click();
      const alert = ja.page.locator('[data-editor=config] .alert-error');
      await alert.waitFor();
      assert.match(await alert.locator('.alert-explain').textContent(), /パスワードが設定されていて.*何も変更されていません/);
      assert.equal(await ja.page.evaluate(() => document.documentElement.dataset.style), stored);
      assert.equal(await style.inputValue(), stored);
      assert.equal(await ja.page.locator('.registry-protection.alert').count(), 0);
    } finally {
      await ja.close();
    }
  });
});

describe('registry without a password', () => {
  let server;
  let browser;

  before(async () => {
    server = await startServer();
    browser = await openBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('says plainly that anyone can change it, and the exact way to set a password', async () => {
    const { page } = browser;
    await page.goto(`${server.base}/registry/#users`);
    const notice = page.locator('.registry-protection.alert');
    await notice.waitFor();
    assert.match(await notice.textContent(), /No registry password is set: anyone who can open these pages can change/);
    assert.match(await notice.textContent(), /"🔑 Password" in the Kavreno window/);
    assert.match(await notice.locator('pre').textContent(), /^kavreno --set-registry-password\n/);
    assert.deepEqual((await contrast(page)).low, []);
    assert.deepEqual(await axeFindings(page), []);
    // The look-up changed nothing.
    assert.equal((await server.api.get('/v0/history?resource=configuration')).data.history.length, 0);
  });
});
