// Language by the browser, and the configuration values that shape the
// pages: "Color style", "Server name", "reservation" and "inoutboard",
// changed on the registry's configuration page.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { setConfig, load } from './support/fixtures.js';

const topbarColour = (page) => page.evaluate(() => getComputedStyle(document.querySelector('.topbar')).backgroundColor);
const tabs = (page) => page.locator('#tabs a').allInnerTexts();

describe('language and look', () => {
  let server;

  before(async () => {
    server = await startServer();
  });

  after(async () => {
    await server?.stop();
  });

  test('texts follow the browser language', async () => {
    const cases = [
      { locale: 'ja-JP', lang: 'ja', tab: '予約', signIn: '私です', registry: '利用者' },
      { locale: 'en-GB', lang: 'en', tab: 'Reservations', signIn: 'That’s me', registry: 'Users' },
      { locale: 'fr-FR', lang: 'en', tab: 'Reservations', signIn: 'That’s me', registry: 'Users' },
    ];
    for (const c of cases) {
      const browser = await openBrowser({ locale: c.locale });
      try {
        const { page } = browser;
        await page.goto(`${server.base}/`);
        await page.locator('#tabs a').first().waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang, c.locale);
        assert.equal((await tabs(page))[0], c.tab, c.locale);
        assert.equal(await page.locator('form.signin button[type=submit]').innerText(), c.signIn, c.locale);
        // The placeholder is the configured one, in whatever language it is written.
        assert.equal(await page.locator('#account').getAttribute('placeholder'), 'アカウントID');
        await page.goto(`${server.base}/registry/`);
        await page.locator('#sections a').first().filter({ hasText: c.registry }).waitFor();
      } finally {
        await browser.close();
      }
    }
  });

  test('style, title and views follow the configuration, also as changed in the registry', async () => {
    // The values a new database holds.
    await setConfig(server.api, { 'Color style': 'styleGreen', 'Server name': 'index', reservation: 'true', inoutboard: 'false' });
    const browser = await openBrowser();
    try {
      const { page } = browser;
      await page.goto(`${server.base}/`);
      await page.locator('#tabs a').first().waitFor();
      assert.equal(await page.title(), 'Kavreno', 'the stock name "index" gives way to the default');
      assert.equal(await topbarColour(page), 'rgb(46, 125, 79)', 'styleGreen');
      assert.deepEqual(await tabs(page), ['Reservations', 'My bookings'], '"inoutboard" false hides the in/out board');

      await setConfig(server.api, { 'Color style': 'styleBlue', 'Server name': 'Sales office', reservation: 'false', inoutboard: 'true' });
      await load(page, `${server.base}/`);
      await page.locator('#tabs a').first().waitFor();
      assert.equal(await page.title(), 'Sales office');
      assert.equal(await topbarColour(page), 'rgb(31, 95, 168)', 'styleBlue');
      assert.deepEqual(await tabs(page), ['In/out board']);
      await page.locator('.inoutboard').waitFor();

      // A style this page does not know falls back to the first one.
      await setConfig(server.api, { 'Color style': 'styleNeon' });
      await load(page, `${server.base}/`);
      await page.locator('#tabs a').first().waitFor();
      assert.equal(await topbarColour(page), 'rgb(46, 125, 79)');

      await page.goto(`${server.base}/registry/#config`);
      await page.locator('#cfg-style').selectOption('styleOrange');
      await page.locator('#cfg-server-name').fill('Head office');
      await page.locator('#cfg-reservation').check();
      await page.locator('[data-editor=config] button[type=submit]').click();
      await page.locator('[data-editor=config] .alert', { hasText: 'Saved.' }).waitFor();
      assert.equal(await page.title(), 'Head office – Registry');
      assert.equal(await topbarColour(page), 'rgb(168, 76, 11)', 'styleOrange');
      const config = (await server.api.get('/v0/configuration?items=Color style,Server name,reservation,inoutboard')).data.config;
      assert.deepEqual(Object.fromEntries(config.map((c) => [c.item, c.value])),
        { 'Color style': 'styleOrange', 'Server name': 'Head office', reservation: 'true', inoutboard: 'true' });

      await page.goto(`${server.base}/`);
      await page.locator('#tabs a').first().waitFor();
      assert.deepEqual(await tabs(page), ['Reservations', 'My bookings', 'In/out board']);
    } finally {
      await browser.close();
    }
  });

  test('no page scrolls sideways on a phone; the timeline scrolls inside the page', async () => {
    await setConfig(server.api, { reservation: 'true', inoutboard: 'true' });
    const pages = ['/#reservation', '/#mine', '/#inoutboard',
      ...['users', 'tables', 'boards', 'whereabouts', 'cohosts', 'calendar', 'config'].map((s) => `/registry/#${s}`)];
    for (const [width, locale] of [[360, 'en-US'], [360, 'ja-JP'], [390, 'en-US']]) {
      const browser = await openBrowser({ locale, viewport: { width, height: 800 } });
      try {
        const { page } = browser;
        for (const url of pages) {
          await load(page, server.base + url);
          await page.locator(url.startsWith('/registry') ? '#section .panel'
            : url === '/#mine' ? '.mine-list[aria-busy=false]' : '.tl-row[data-item-id], .board').first().waitFor();
          const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
          assert.ok(widths[0] <= widths[1], `${locale} ${url}: page ${widths[0]}px wide in a ${widths[1]}px window`);
        }
        // The day view shows at least five hours at once.
        await load(page, `${server.base}/#reservation`);
        await page.locator('.segmented button[data-mode=day]').click();
        await page.locator('.mode-day .tl-row[data-item-id]').first().waitFor();
        const hours = await page.evaluate(() => {
          const track = document.querySelector('.mode-day .tl-row[data-item-id] .tl-track');
          const wrap = document.querySelector('.timeline-wrap');
          const label = document.querySelector('.mode-day .tl-label');
          return ((wrap.clientWidth - label.offsetWidth) / track.offsetWidth) * 24;
        });
        assert.ok(hours >= 5, `${width}px: the day view shows ${hours.toFixed(1)} hours`);
      } finally {
        await browser.close();
      }
    }
  });
});
