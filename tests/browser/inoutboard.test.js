// The in/out board: clock in, whereabouts and a note, seen by a second
// browser on its next refresh (an unchanged board costing a 304); a refused
// save keeps the note; co-hosts' boards through the relay, marked with the
// co-host's name, and an unreachable co-host.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createBoard, placeOnBoard, setConfig, signIn, load } from './support/fixtures.js';

// A loopback port on which nothing listens.
async function deadPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

describe('in/out board', () => {
  let server;
  let browser;
  let watcher;

  before(async () => {
    server = await startServer();
    await setConfig(server.api, { inoutboard: 'true' });
    browser = await openBrowser();
    watcher = await openBrowser();
  });

  after(async () => {
    await watcher?.close();
    await browser?.close();
    await server?.stop();
  });

  test('clocking in, whereabouts and a note reach a second browser on its next refresh', async () => {
    const { api } = server;
    const ken = await createUser(api, 'ken', '健', { user_suffix: 'さん' });
    const mia = await createUser(api, 'mia', 'Mia');
    const board = await createBoard(api, 'Office');
    await placeOnBoard(api, ken, board);
    await placeOnBoard(api, mia, board);
    assert.equal((await api.post('/v0/whereabouts', { whereabouts: [{ whereabouts: 'Room 5', optGroup: 1 }] })).status, 201);
    const place = (await api.get('/v0/whereabouts')).data.whereabouts[0].whereabouts;

    const page = browser.page;
    await load(page, `${server.base}/?refresh=1#inoutboard`);
    await signIn(page, 'ken');
    const mine = page.locator(`.member.mine[data-user-id="${ken}"]`);
    await mine.waitFor();
    // The own row comes first, above the boards; the action is the button
    // and the state stands beside it, with a mark no whereabouts uses ("🚫 休み").
    assert.ok(await page.evaluate(() => document.querySelector('.my-status .member.mine') !== null &&
      Boolean(document.querySelector('.my-status').compareDocumentPosition(document.querySelector('.boards')) & Node.DOCUMENT_POSITION_FOLLOWING)));
    assert.equal(await mine.locator('.status').innerText(), '⚪ Out');
    assert.equal(await mine.locator('button.clock').innerText(), 'Clock in');
    assert.equal(await mine.locator('select.where optgroup').count(), 2, 'whereabouts grouped by optGroup');

    const other = watcher.page;
    const statuses = [];
    other.on('response', (r) => {
      if (new URL(r.url()).pathname === '/v0/attendance') statuses.push(r.status());
    });
    await other.goto(`${server.base}/?refresh=1#inoutboard`);
    const seen = other.locator(`.member[data-user-id="${ken}"]`);
    await seen.waitFor();
    await other.waitForFunction(() => Number(document.querySelector('.updated').dataset.refreshes) >= 3);
    assert.ok(statuses.includes(304), `an unchanged board is answered 304 (got ${statuses})`);

    const mark = statuses.length;
    await mine.locator('button.clock').click();
    await mine.locator('.status', { hasText: '🔵 In' }).waitFor();
    assert.equal(await mine.locator('button.clock').innerText(), 'Clock out');
    // Whereabouts and note are saved together, by Save (Enter in the note).
    await mine.locator('select.where').selectOption(place);
    await mine.locator('.unsaved').waitFor();
    await mine.locator('input.note').fill('Back at 3');
    await mine.locator('input.note').press('Enter');
    await mine.locator('.unsaved').waitFor({ state: 'hidden' });
    await page.waitForFunction(() => !document.querySelector('.member.mine button[type=submit]').disabled);

    const row = (await api.get(`/v0/attendance?user_id=${ken}`)).data.attendance[0];
    assert.deepEqual([row.clock_status, row.whereabouts, row.description], [1, place, 'Back at 3']);

    // The two changes were two saves: wait for the last one to show.
    await seen.locator('.note', { hasText: 'Back at 3' }).waitFor();
    assert.match(await seen.locator('.status').innerText(), /🔵 In/);
    assert.equal(await seen.locator('.where').innerText(), place);
    assert.match(await seen.locator('.name').innerText(), /健 さん/);
    assert.ok(statuses.slice(mark).includes(200), 'the change came as a full answer');
    await other.locator(`.member[data-user-id="${mia}"] .status`, { hasText: '⚪ Out' }).waitFor();
  });

  test('a refused save shows the problem and keeps the typed note', async () => {
    const { api } = server;
    const yuki = await createUser(api, 'yuki', '雪');
    await placeOnBoard(api, yuki, await createBoard(api, 'Lab'));
    const page = browser.page;
    await load(page, `${server.base}/?refresh=600#inoutboard`);
    await signIn(page, 'yuki');
    const mine = page.locator('.member.mine');
    await mine.waitFor();
    // Taken off the board by the registry while the page still shows the row.
    assert.equal((await api.del(`/v0/attendance?user_id=${yuki}`)).status, 204);

    await mine.locator('input.note').fill('At the dentist until noon');
    await mine.locator('input.note').press('Enter');
    const alert = page.locator('.inoutboard .area-messages .alert-error');
    await alert.waitFor();
    assert.match(await alert.innerText(), /Not Found[\s\S]*Check the URI resource, query\.\./);
    assert.equal(await mine.locator('input.note').inputValue(), 'At the dentist until noon');
  });

  test('co-hosts: their boards through the relay with their names, and an unreachable one', async () => {
    const { api } = server;
    const peer = await startServer();
    try {
      // Registration is mutual: each server knows the other by address and port.
      assert.equal((await peer.api.post('/v0/co_hosts', { co_hosts: [{ host_name: 'Main office', host_host: '127.0.0.1', host_port: server.port }] })).status, 201);
      const remoteUser = await createUser(peer.api, 'ann', 'Ann');
      await placeOnBoard(peer.api, remoteUser, await createBoard(peer.api, 'Branch floor'));
      await peer.api.put('/v0/attendance', { attendance: [{ user_id: remoteUser, clock_status: 1, whereabouts: 'Visiting', description: '' }] });
      const nowhere = await deadPort();
      assert.equal((await api.post('/v0/co_hosts', { co_hosts: [
        { host_name: 'Branch', host_host: '127.0.0.1', host_port: peer.port },
        { host_name: 'Closed site', host_host: '127.0.0.1', host_port: nowhere }] })).status, 201);

      const page = browser.page;
      await load(page, `${server.base}/?refresh=600#inoutboard`);
      const branch = page.locator('.cohost', { has: page.locator('h3', { hasText: 'Branch' }) }).first();
      const floor = branch.locator('.board', { has: page.locator('h3', { hasText: 'Branch floor' }) });
      await floor.waitFor();
      assert.equal(await floor.locator('.cohost-badge').innerText(), 'Branch');
      const ann = floor.locator('.member', { hasText: 'Ann' });
      assert.match(await ann.locator('.status').innerText(), /🔵 In/);
      assert.equal(await ann.locator('.where').innerText(), 'Visiting');
      assert.equal(await branch.locator('.badge.unreachable').count(), 0);

      const closed = page.locator('.cohost', { has: page.locator('h3', { hasText: 'Closed site' }) });
      // Said in words with the time since when, not as a raw 504.
      await closed.locator('.badge.unreachable').waitFor();
      assert.match(await closed.locator('.badge.unreachable').innerText(), /^not reachable since \d\d:\d\d$/);
      assert.doesNotMatch(await closed.innerText(), /504|Gateway/);
    } finally {
      await peer.stop();
    }
  });
});
