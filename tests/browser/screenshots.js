// Takes the screenshots of README (docs/*.png) from a real kavreno with a
// few rows of sample data:
//   KAVRENO_BIN=build/test/kavreno node tests/browser/screenshots.js
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createTable, createBoard, placeOnBoard, setConfig, signIn, load } from './support/fixtures.js';

// SCREENSHOTS_DIR writes them elsewhere (to take some of them only).
const docs = process.env.SCREENSHOTS_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../docs');

function monday() {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

function at(day, offsetDays, hour) {
  const d = new Date(day);
  d.setDate(d.getDate() + offsetDays);
  d.setHours(hour, 0, 0, 0);
  return d.toISOString();
}

const ymd = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

const server = await startServer({ timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone });
const { api } = server;
try {
  await setConfig(api, { 'Server name': 'Tokyo office', inoutboard: 'true' });
  const users = {};
  for (const [account, name, prefix] of [['sato', '佐藤 美咲', null], ['tanaka', '田中 健', '部長'], ['lee', 'Lee Min', null], ['kato', '加藤 翔', null]]) {
    users[account] = await createUser(api, account, name, prefix ? { user_prefix: prefix } : {});
  }
  const { tableId, items } = await createTable(api, 'Rooms and equipment', ['Room A', 'Room B', 'Board room', 'Projector', 'Company car']);
  const id = Object.fromEntries(items.map((i) => [i.item_name, i.item_id]));
  const week = monday();
  const now = new Date();
  const book = (itemIds, user, from, to, desc) => api.post(`/v0/reservations?table_id=${tableId}`, {
    reservations: [{ item_ids: itemIds, user_id: users[user], start_datetime: from, end_datetime: to, reservation_desc: desc }] });
  await book([id['Room A'], id.Projector], 'tanaka', at(week, 1, 10), at(week, 1, 12), 'Client review');
  await book([id['Room B']], 'lee', at(week, 0, 13), at(week, 0, 15), '1:1');
  await book([id['Board room']], 'sato', at(week, 2, 9), at(week, 2, 17), 'Planning day');
  await book([id['Company car']], 'kato', at(week, 3, 8), at(week, 3, 18), 'Site visit');
  await book([id['Room B']], 'sato', new Date(now.getTime() - 3600e3).toISOString(), new Date(now.getTime() + 3600e3).toISOString(), 'Interview');
  const friday = new Date(week);
  friday.setDate(friday.getDate() + 4);
  await api.put(`/v0/calendar?start_date=${ymd(week)}T12:00:00Z&end_date=${ymd(friday)}T12:00:00Z`,
    { calendar: [{ date: `${ymd(friday)}T12:00:00Z`, type: 'sh' }] });
  // Sato's weekly sync starts next Wednesday: the one in three weeks meets
  // Tanaka's board meeting, the one in four weeks a special day.
  const sync = new Date(week);
  sync.setDate(sync.getDate() + 9);
  const inWeeks = (n) => { const d = new Date(sync); d.setDate(d.getDate() + 7 * n); return d; };
  await book([id['Board room']], 'tanaka', at(inWeeks(2), 0, 10), at(inWeeks(2), 0, 12), 'Board meeting');
  await api.put(`/v0/calendar?start_date=${ymd(inWeeks(3))}T12:00:00Z&end_date=${ymd(inWeeks(3))}T12:00:00Z`,
    { calendar: [{ date: `${ymd(inWeeks(3))}T12:00:00Z`, type: 'Office closed' }] });
  for (const n of [0, 1]) await book([id['Room A']], 'sato', at(inWeeks(n), 1, 14), at(inWeeks(n), 1, 15), 'Design review');
  await book([id['Company car']], 'sato', at(inWeeks(0), 2, 9), at(inWeeks(0), 2, 12), 'Customer visit');

  const sales = await createBoard(api, 'Sales');
  const dev = await createBoard(api, 'Development');
  // Board 1 is the one a new database starts with.
  for (const [user, board] of [['tanaka', 1], ['sato', sales], ['lee', dev], ['kato', dev]]) await placeOnBoard(api, users[user], board);
  const places = (await api.get('/v0/whereabouts')).data.whereabouts.map((w) => w.whereabouts);
  await api.put('/v0/attendance', { attendance: [
    { user_id: users.tanaka, clock_status: 1, whereabouts: places[1] || '', description: 'Back 15:00' },
    { user_id: users.sato, clock_status: 1, whereabouts: '', description: '' },
    { user_id: users.lee, clock_status: 0, whereabouts: places[0] || '', description: 'Tomorrow from home' },
    { user_id: users.kato, clock_status: 1, whereabouts: '', description: 'Release week' }] });

  const browser = await openBrowser({ timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone, viewport: { width: 1280, height: 640 } });
  try {
    const { page } = browser;
    await page.goto(`${server.base}/`);
    await signIn(page, 'sato');
    await load(page, `${server.base}/#reservation`);
    await page.locator('#table').selectOption(String(tableId));
    await page.locator('.segmented button[data-mode=week]').click();
    await page.locator('.timeline.mode-week .tl-bar').first().waitFor();
    await page.screenshot({ path: path.join(docs, 'reservation-week.png') });

    // The booking dialog with a weekly repeat and its marked dates.
    await page.setViewportSize({ width: 1280, height: 1060 });
    await page.locator('#new-reservation').click();
    const dialog = page.locator('dialog#booking');
    await dialog.locator(`input[name=item][value="${id['Board room']}"]`).check();
    await dialog.locator('#book-start').fill(`${ymd(sync)}T10:00`);
    await dialog.locator('#book-end').fill(`${ymd(sync)}T11:00`);
    await dialog.locator('#book-desc').fill('Weekly sync');
    await dialog.locator('#book-repeat').selectOption('weekly');
    await dialog.locator('#book-count').fill('6');
    await dialog.locator('.repeat-list li').nth(5).waitFor();
    await dialog.locator('.repeat-date.special').waitFor();
    await dialog.locator(`.repeat-date.overlap input[type=checkbox]`).uncheck();
    await page.locator('#booking-title').click();
    await dialog.screenshot({ path: path.join(docs, 'repeat.png') });
    await dialog.getByRole('button', { name: 'Close', exact: true }).click();
    await page.setViewportSize({ width: 1280, height: 640 });

    await load(page, `${server.base}/#mine`);
    await page.locator('.mine-row').nth(3).waitFor();
    await page.screenshot({ path: path.join(docs, 'my-bookings.png') });

    await load(page, `${server.base}/#inoutboard`);
    await page.locator('.member.mine').waitFor();
    await page.screenshot({ path: path.join(docs, 'inoutboard.png') });

    await load(page, `${server.base}/registry/#tables`);
    await page.locator('[data-list=tables] .list-row').nth(1).locator('button[data-items]').click();
    await page.locator('[data-list=items] .list-row').nth(4).waitFor();
    await page.screenshot({ path: path.join(docs, 'registry.png'), fullPage: true });

    // A change made by the signed-in person, so that the history names an
    // account (declared by the page).
    await load(page, `${server.base}/#inoutboard`);
    await page.locator('.member.mine button.clock').click();
    await page.locator('.member.mine .status.out').waitFor();
    await load(page, `${server.base}/registry/#history`);
    await page.locator('.history-table tbody tr').nth(5).waitFor();
    await page.screenshot({ path: path.join(docs, 'history.png') });

    // The display composer: the table and two boards chosen, with its preview.
    await load(page, `${server.base}/registry/#display`);
    await page.locator(`#dc-table-${tableId}`).check();
    await page.locator(`#dc-board-${sales}`).check();
    await page.locator(`#dc-board-${dev}`).check();
    await page.frameLocator('.dc-frame').locator('.d-person').first().waitFor();
    await page.locator('.display-composer').screenshot({ path: path.join(docs, 'display-composer.png') });

    // The reports of this month: the table's usage, and the attendance of
    // the development board.
    await load(page, `${server.base}/registry/#reports`);
    await page.locator(`#rep-table option[value="${tableId}"]`).waitFor({ state: 'attached' });
    await page.locator('#rep-table').selectOption(String(tableId));
    await page.locator('[data-report=usage] button[type=submit]').click();
    await page.locator('[data-report=usage] svg.chart').nth(3).waitFor();
    await page.locator('[data-report=usage]').screenshot({ path: path.join(docs, 'reports-usage.png') });
    await page.locator('#rep-board').selectOption(String(dev));
    await page.locator('[data-report=attendance] button[type=submit]').click();
    await page.locator('[data-report=attendance] svg.chart').waitFor();
    await page.locator('[data-report=attendance]').screenshot({ path: path.join(docs, 'reports-attendance.png') });
  } finally {
    await browser.close();
  }

  // The lobby display on a 1920×1080 screen.
  const screen = await openBrowser({ timezoneId: Intl.DateTimeFormat().resolvedOptions().timeZone, viewport: { width: 1920, height: 1080 } });
  try {
    const { page } = screen;
    await page.goto(`${server.base}/display/?tables=${tableId}&boards=1,${sales},${dev}`);
    await page.locator('.d-person').first().waitFor();
    await page.screenshot({ path: path.join(docs, 'display.png') });
  } finally {
    await screen.close();
  }
} finally {
  await server.stop();
}
