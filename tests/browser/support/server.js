// A real kavreno for one test file: the executable (KAVRENO_BIN) and the
// repository's public/ are copied into a fresh temporary folder, so that
// public/ lies beside the executable and the database, settings and logs are
// made there. Started headless on an ephemeral loopback port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PUBLIC_DIR = path.resolve(here, '../../../public');

// settings: text of kavreno.ini beside the executable (none by default).
export async function startServer({ timeZone = 'Asia/Tokyo', settings } = {}) {
  const bin = process.env.KAVRENO_BIN;
  if (!bin) throw new Error('KAVRENO_BIN must name the kavreno executable');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavreno-browser-'));
  const exe = path.join(dir, 'kavreno');
  fs.copyFileSync(bin, exe);
  fs.chmodSync(exe, 0o755);
  fs.cpSync(PUBLIC_DIR, path.join(dir, 'public'), { recursive: true });
  if (settings !== undefined) fs.writeFileSync(path.join(dir, 'kavreno.ini'), settings);

  const child = spawn(exe, ['--headless', '--port', '0'], {
    cwd: dir,
    env: { ...process.env, TZ: timeZone, ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`kavreno did not start in time:\n${output}`)), 60000);
    const onData = (chunk) => {
      output += chunk;
      const m = /Listening on port (\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (chunk) => { output += chunk; });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`kavreno ended before listening (${code ?? signal}):\n${output}`));
    });
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    base,
    dir,
    api: apiClient(base),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A small client of the /v0 API for setting up and checking what the pages
// did. Each call resolves to {status, data}; statuses are not judged here.
function apiClient(base) {
  async function call(method, url, body) {
    const headers = { Accept: 'application/json' };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(base + url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await response.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = text;
    }
    return { status: response.status, data };
  }
  return {
    get: (url) => call('GET', url),
    post: (url, body) => call('POST', url, body),
    put: (url, body) => call('PUT', url, body),
    del: (url) => call('DELETE', url),
  };
}
