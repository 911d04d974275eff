// The registry's bulk work: users and special days from CSV files (checked
// in a preview, nothing stored before the confirmation, then one request),
// the search box and board filter over the lists, and a CSV export.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer } from './support/server.js';
import { openBrowser } from './support/browser.js';
import { createUser, createBoard, placeOnBoard, load } from './support/fixtures.js';

// A spreadsheet's Shift_JIS export, CRLF line ends, Japanese column names:
//   アカウント,氏名,フリガナ,前置き,後置き,備考
//   sato,佐藤 花子,サトウ ハナコ,営業,さん,"東京, 本社"
//   suzuki,宗 一郎,ソウ イチロウ,,,"彼は ""部長"" です"
//   tanaka,田中 次郎,,,,"表計算<CRLF>2行目"
//   sato,佐藤 二郎,,,,
//   ken,既存 健,,,,
//   ,名無し,,,,
// ソ and 表 end in the byte 0x5C, which is "\" in ASCII.
const SHIFT_JIS = Buffer.from(
  '8341834a8345839383672c8e8196bc2c8374838a834b83692c914f927582ab2c8ce3927582ab2c94f58d6c0d0a736174' +
  '6f2c8db293a12089d48e712c83548367834520836e836983522c89638bc62c82b382f12c22938c8b9e2c20967b8ed022' +
  '0d0a73757a756b692c8f402088ea98592c835c83452083438360838d83452c2c2c2294de82cd202222959492b7222220' +
  '82c582b7220d0a74616e616b612c93639286208e9f98592c2c2c2c22955c8c768e5a0d0a328d7396da220d0a7361746f' +
  '2c8db293a12093f198592c2c2c2c0d0a6b656e2c8af991b6208c922c2c2c2c0d0a2c96bc96b382b52c2c2c2c0d0a', 'hex');

// UTF-8 with a byte-order mark, LF line ends, English names in another order.
const UTF8 = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(
  'Name,Account,Reading\n"Lee, Ann",lee,リー\nKim,kim,\nKim Two,kim,\n' +
  `${'x'.repeat(256)},long,\nOld,ken\n`)]);

describe('registry bulk work', () => {
  let server;
  let browser;
  let page;
  const requests = [];

  before(async () => {
    server = await startServer();
    await createUser(server.api, 'ken', 'Ken');
    browser = await openBrowser();
    page = browser.page;
    page.on('request', (r) => { if (r.method() !== 'GET') requests.push(`${r.method()} ${new URL(r.url()).pathname}`); });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const checks = async () => page.locator('.import-preview tbody tr').evaluateAll((rows) =>
    rows.map((r) => [r.dataset.line, r.querySelector('.import-check').textContent]));
  const accounts = async () => (await server.api.get('/v0/users?with_disable=1')).data.users.map((u) => u.user_account);

  test('reads the parser\'s hard cases and writes cells a spreadsheet keeps as text', async () => {
    await load(page, `${server.base}/registry/#users`);
    const out = await page.evaluate(async () => {
      const csv = await import('/js/csv.js');
      const parse = (text) => {
        try {
          return csv.parseCsv(text).map((row) => [row.line, ...row]);
        } catch (e) {
          return `${e.code}@${e.line}`;
        }
      };
      return {
        quoted: parse('a,"b,c","say ""hi""",""\r\n"two\r\nlines",x\r\n'),
        crOnly: parse('a\rb,c\r\r'),
        noFinalEnd: parse('a,\n,b'),
        unclosed: parse('a\n"b,\nc'),
        afterQuote: parse('"a"b,c'),
        bom: csv.decodeBytes(new Uint8Array([0xef, 0xbb, 0xbf, 0x61])),
        sjis: csv.decodeBytes(new Uint8Array([0x95, 0x5c, 0x2c, 0x83, 0x5c])),
        written: csv.writeCsv([['=1+2', '+x', '-3', '@me', '\t=x', '\r=x', 'plain', 'a,"b"', 'a;=x', 'two\nlines', null]]),
      };
    });
    assert.deepEqual(out.quoted, [[1, 'a', 'b,c', 'say "hi"', ''], [2, 'two\r\nlines', 'x']]);
    assert.deepEqual(out.crOnly, [[1, 'a'], [2, 'b', 'c']]);
    assert.deepEqual(out.noFinalEnd, [[1, 'a', ''], [2, '', 'b']]);
    assert.equal(out.unclosed, 'unclosedQuote@2');
    assert.equal(out.afterQuote, 'afterQuote@1');
    assert.deepEqual(out.bom, { text: 'a', encoding: 'utf-8' });
    assert.deepEqual(out.sjis, { text: '表,ソ', encoding: 'shift_jis' });
    assert.equal(out.written, '\'=1+2,\'+x,\'-3,\'@me,"\'\t=x","\'\r=x",plain,"a,""b""","a;=x","two\nlines",\r\n');
  });

  test('imports users from Shift_JIS and UTF-8 files: previewed, nothing stored until confirmed, then one batch', async () => {
    const FILES = [
      { name: 'staff-sjis.csv', bytes: SHIFT_JIS, summary: '(Shift_JIS): 6 rows, 2 ready, 4 with problems',
        checks: [['2', /more than once \(lines 2, 6\)/], ['3', /^✓ Ready$/], ['4', /^✓ Ready$/], ['6', /more than once \(lines 2, 6\)/],
          ['7', /exists already/], ['8', /Account is missing/]],
        button: 'Add 2 users', added: 'Added 2 users.',
        stored: { suzuki: ['宗 一郎', 'ソウ イチロウ', '彼は "部長" です'], tanaka: ['田中 次郎', null, '表計算\r\n2行目'] } },
      { name: 'staff-utf8.csv', bytes: UTF8, summary: '(UTF-8): 5 rows, 1 ready, 4 with problems',
        checks: [['2', /^✓ Ready$/], ['3', /more than once \(lines 3, 4\)/], ['4', /more than once/],
          ['5', /Name is longer than 255 characters/], ['6', /exists already/]],
        button: 'Add 1 user', added: 'Added 1 user.',
        stored: { lee: ['Lee, Ann', 'リー', null] } },
    ];
    for (const file of FILES) {
      await load(page, `${server.base}/registry/#users`);
      const before = await accounts();
      requests.length = 0;
      await page.locator('#import-users').setInputFiles({ name: file.name, mimeType: 'text/csv', buffer: file.bytes });
      await page.locator('.import-summary').filter({ hasText: file.summary }).waitFor();
      const seen = await checks();
      assert.equal(seen.length, file.checks.length, `${file.name}: ${JSON.stringify(seen)}`);
      file.checks.forEach(([line, pattern], i) => {
        assert.equal(seen[i][0], line, file.name);
        assert.match(seen[i][1], pattern, `${file.name}, line ${line}`);
      });
      assert.doesNotMatch(await page.locator('.import-preview-area').innerText(), /null|undefined/);
      assert.deepEqual(await accounts(), before, `${file.name}: nothing stored by the preview`);
      assert.deepEqual(requests, []);

      await page.getByRole('button', { name: file.button }).click();
      await page.locator('[data-editor=users-bulk] .alert', { hasText: file.added }).waitFor();
      assert.deepEqual(requests, ['POST /v0/users'], `${file.name}: one batch`);
      for (const [account, [name, ruby, desc]] of Object.entries(file.stored)) {
        const user = (await server.api.get(`/v0/users?user_account=${account}`)).data.users[0];
        assert.deepEqual([user.user_name, user.user_ruby, user.user_desc], [name, ruby, desc], account);
        await page.locator(`[data-list=users] input[name=user_account][value="${account}"]`).waitFor();
      }
      assert.equal((await accounts()).length, before.length + Object.keys(file.stored).length);
    }
    assert.equal((await server.api.get('/v0/users?user_account=sato')).data.users.length, 0, 'a doubled account is left out');
  });

  test('imports a year of public holidays over the special days it replaces', async () => {
    const { api } = server;
    assert.equal((await api.put('/v0/calendar?start_date=2031-01-01&end_date=2031-12-31',
      { calendar: [{ date: '2031-01-01', type: 'x' }, { date: '2031-01-05', type: 'sh' }, { date: '2031-03-03', type: 'sh' }] })).status, 204);
    const days = async () => (await api.get('/v0/calendar?start_date=2031-01-01&end_date=2031-12-31')).data.calendar
      .map((d) => `${d.date} ${d.type}`);
    const file = '国民の祝日・休日月日,国民の祝日・休日名称\r\n2031/1/1,元日\r\n2031/1/13,成人の日\r\n2031/2/30,おかしな日\r\n2031/2/11,建国記念の日\r\n';
    await load(page, `${server.base}/registry/#calendar`);
    requests.length = 0;
    await page.locator('#import-calendar').setInputFiles({ name: 'syukujitsu.csv', mimeType: 'text/csv', buffer: Buffer.from(file) });
    await page.locator('.import-summary').filter({ hasText: '4 rows, 3 ready, 1 with problems' }).waitFor();
    const rows = () => page.locator('.import-preview tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(await rows(), [
      ['2', '2031-01-01', 'Holiday', '元日', '✓ replaces "x"'],
      ['3', '2031-01-13', 'Holiday', '成人の日', '✓ new'],
      ['4', '2031/2/30', 'Holiday', 'おかしな日', '✗ not a date'],
      ['5', '2031-02-11', 'Holiday', '建国記念の日', '✓ new'],
      ['–', '2031-01-05', 'Holiday', '', '✓ not in the file: kept'],
    ]);
    assert.deepEqual(await days(), ['2031-01-01 x', '2031-01-05 sh', '2031-03-03 sh'], 'nothing stored by the preview');

    await page.getByLabel('Keep the special days of this range that the file does not list').uncheck();
    assert.equal((await rows())[4][4], '✓ not in the file: removed');
    await page.getByRole('button', { name: 'Store 3 special days from 2031-01-01 to 2031-02-11' }).click();
    await page.locator('.alert', { hasText: 'Stored 3 special days from 2031-01-01 to 2031-02-11.' }).waitFor();
    assert.deepEqual(requests, ['PUT /v0/calendar']);
    assert.deepEqual(await days(), ['2031-01-01 sh', '2031-01-13 sh', '2031-02-11 sh', '2031-03-03 sh'], 'March lies outside the file');
    assert.equal(await page.locator('#cal-from').inputValue(), '2031-01-01', 'the list shows the imported range');
    assert.equal(await page.locator('[data-list=calendar] .cal-row').count(), 3);
  });

  test('the search box and the board filter narrow the lists as one types, also after the list is drawn again', async () => {
    const { api } = server;
    const yamada = await createUser(api, 'yamada', '山田 太郎', { user_ruby: 'やまだ たろう' });
    const board = await createBoard(api, 'Sales');
    await placeOnBoard(api, yamada, board);
    await load(page, `${server.base}/registry/#users`);
    const shown = () => page.locator('[data-list=users] > .list-row:not([hidden]) input[name=user_account]')
      .evaluateAll((inputs) => inputs.map((i) => i.value));
    await page.locator('[data-list=users] > .list-row').first().waitFor();
    const total = await page.locator('[data-list=users] > .list-row').count();

    await page.getByLabel('Search the list').fill('ﾔﾏﾀﾞ'); // half-width katakana finds the reading in hiragana
    assert.deepEqual(await shown(), ['yamada']);
    await page.getByRole('status').filter({ hasText: `1 of ${total} rows shown` }).waitFor();
    await page.getByLabel('Search the list').fill('');
    await page.getByLabel('Board', { exact: true }).selectOption({ label: 'Sales' });
    assert.deepEqual(await shown(), ['yamada']);
    await page.getByLabel('Board', { exact: true }).selectOption({ label: 'On no board' });
    assert.equal((await shown()).length, total - 1);

    // A user added while the filter is on is drawn with the others and
    // filtered like them.
    await page.getByLabel('Board', { exact: true }).selectOption({ label: 'Sales' });
    const add = page.locator('[data-add=users]');
    await add.locator('input[name=user_account]').fill('newbie');
    await add.locator('input[name=user_name]').fill('Newbie');
    await add.getByRole('button', { name: 'Add' }).click();
    await page.locator('[data-list=users] input[value=newbie]').waitFor({ state: 'attached' });
    assert.deepEqual(await shown(), ['yamada']);

    await load(page, `${server.base}/registry/#tables`);
    assert.equal(await page.getByLabel('Board', { exact: true }).count(), 0, 'the board filter belongs to the users');
    await page.getByLabel('Search the list').waitFor();
  });

  test('exports the users as UTF-8 CSV with a byte-order mark, formulas kept as text', async () => {
    const { api } = server;
    const eq = await createUser(api, 'eq', '=SUM(A1)', { user_desc: 'a, "b"', user_prefix: '@home' });
    const board = (await api.get('/v0/inoutboards')).data.inoutboards.find((b) => b.board_name === 'Sales').board_id;
    await placeOnBoard(api, eq, board);
    await load(page, `${server.base}/registry/#users`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export users (CSV)' }).click()]);
    assert.match(download.suggestedFilename(), /^kavreno-users-\d{4}-\d{2}-\d{2}\.csv$/);
    const bytes = fs.readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    const text = bytes.subarray(3).toString('utf8');
    const lines = text.split('\r\n');
    assert.equal(lines[0], 'account,name,reading,prefix,suffix,description,series,disabled,board');
    assert.ok(lines.includes('eq,\'=SUM(A1),,\'@home,,"a, ""b""",,0,Sales'), lines.join('\n'));
    assert.ok(lines.includes('suzuki,宗 一郎,ソウ イチロウ,,,"彼は ""部長"" です",,0,'));
    assert.ok(text.includes('\r\ntanaka,田中 次郎,,,,"表計算\r\n2行目",,0,\r\n'), 'a line end inside a cell stays in its quotes');
  });
});
