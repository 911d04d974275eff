// Debian's chromium driven by playwright-core: never a downloaded browser.
// Every browser gets a new, empty profile folder that is removed with it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// options: locale ('en-US' by default), timezoneId ('Asia/Tokyo'), viewport,
// extraArgs (more chromium switches). Resolves to {context, page, close()};
// close() ends the browser and removes its profile.
export async function openBrowser({ locale = 'en-US', timezoneId = 'Asia/Tokyo', viewport = { width: 1280, height: 860 }, extraArgs = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kavreno-chromium-'));
  // playwright passes the profile folder as --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...ARGS, ...extraArgs],
    locale,
    timezoneId,
    viewport,
  });
  context.setDefaultTimeout(15000);
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
