// A page of another site, open in the same browser as the office's pages,
// tries what any web page can: a POST that the browser sends without asking
// (text/plain, a form), one that needs the server's consent (JSON), reading
// the API, framing the pages, and a name of its own pointed at the server's
// address (DNS rebinding). Nothing is stored or read, and the server's own
// pages still work.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';

const EVIL_PAGE = (target) => `<!doctype html>
<html><body>
<form id="form" method="POST" action="${target}/v0/users" enctype="application/x-www-form-urlencoded" target="sink">
  <input name='{"users":[{"user_account":"form","user_name":"x","y":"' value='"}]}'>
</form>
<iframe name="sink"></iframe>
<iframe id="framed" src="${target}/registry/"></iframe>
<script>
  const body = JSON.stringify({ users: [{ user_account: 'mallory', user_name: 'M' }] });
  window.attempts = (async () => {
    const out = {};
    const tries = {
      textPlain: () => fetch('${target}/v0/users', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain; x=application/json' }, body }),
      textPlain2: () => fetch('${target}/v0/users', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain;application/json' }, body }),
      json: () => fetch('${target}/v0/users', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }),
      read: () => fetch('${target}/v0/users', { headers: { Accept: 'application/json' } }).then((r) => r.text()),
    };
    for (const [name, run] of Object.entries(tries)) {
      try { await run(); out[name] = 'sent'; } catch (e) { out[name] = 'blocked'; }
    }
    document.getElementById('form').submit();
    return out;
  })();
</script>
</body></html>`;

describe('a page of another site', () => {
  let server;
  let evil;
  let evilBase;
  let browser;

  before(async () => {
    server = await startServer();
    evil = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(EVIL_PAGE(server.base));
    });
    await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
    evilBase = `http://127.0.0.1:${evil.address().port}`;
    browser = await openBrowser({
      extraArgs: [`--host-resolver-rules=MAP rebind.attacker.test 127.0.0.1`],
    });
  });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (evil ? evil.close(resolve) : resolve()));
    await server?.stop();
  });

  test('stores nothing, reads nothing and frames nothing, while the own pages still work', async () => {
    const { api } = server;
    const page = browser.page;
    const before = (await api.get('/v0/users?with_disable=1')).data.users.length;
    const responses = [];
    page.on('response', (r) => {
      if (r.url().startsWith(server.base)) responses.push(`${r.request().method()} ${new URL(r.url()).pathname} ${r.status()}`);
    });

    await page.goto(`${evilBase}/`);
    const attempts = await page.evaluate(() => window.attempts);
    // The JSON POST and the read need the server's consent, which it never gives.
    assert.equal(attempts.json, 'blocked');
    assert.equal(attempts.read, 'blocked');
    // The form's answer lands in the sink frame; wait for it to arrive.
    await page.waitForFunction(() => {
      try { return frames.sink.location.href === 'about:blank'; } catch { return true; }
    });
    await page.waitForTimeout(500);

    const after = (await api.get('/v0/users?with_disable=1')).data.users;
    assert.equal(after.length, before, `stored: ${JSON.stringify(after)}`);
    // Whatever reached the server was refused.
    const posts = responses.filter((l) => l.startsWith('POST'));
    assert.ok(posts.length >= 3, `posts that reached the server: ${posts}`);
    for (const line of posts) assert.match(line, / (403|415)$/);
    // The registry page does not render inside the other site's frame.
    const framed = page.frames().find((f) => f.url().startsWith(`${server.base}/registry/`));
    const framedText = framed ? await framed.evaluate(() => document.body?.innerText ?? '').catch(() => '') : '';
    assert.equal(framedText, '');

    // The office's own page, in the same browser, still creates a user.
    await page.goto(`${server.base}/registry/#users`);
    const addUser = page.locator('[data-add=users]');
    await addUser.locator('input[name=user_account]').fill('hanako');
    await addUser.locator('input[name=user_name]').fill('Hanako');
    await addUser.getByRole('button', { name: 'Add' }).click();
    await page.locator('[data-list=users] input[name=user_account][value=hanako]').waitFor();
    assert.equal((await api.get('/v0/users?user_account=hanako')).data.users.length, 1);
  });

  test('a foreign name pointed at the server (DNS rebinding) gets nothing', async () => {
    const page = browser.page;
    const response = await page.goto(`http://rebind.attacker.test:${server.port}/registry/`);
    assert.equal(response.status(), 421);
    const api = await page.evaluate(async () => {
      const r = await fetch('/v0/users', { headers: { Accept: 'application/json' } });
      return { status: r.status, text: await r.text() };
    });
    assert.equal(api.status, 421);
    assert.match(api.text, /HostNames/);
    assert.doesNotMatch(api.text, /user_account/);
  });
});
