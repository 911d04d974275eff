// Talks to the /v0 API: JSON in and out, conditional reads with ETags, and
// every error answer turned into an ApiError that carries the problem body's
// Title and Detail (or the text of an HTML error page).
import { t } from './i18n.js';

export class ApiError extends Error {
  constructor(status, title, detail) {
    super(detail ? `${title}: ${detail}` : title);
    this.name = 'ApiError';
    this.status = status;
    this.title = title;
    this.detail = detail;
  }
}

function textOfHtml(html) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const heading = doc.querySelector('h1, b, strong');
  const title = heading ? heading.textContent.trim() : '';
  // The internal-error page puts the error's message in the first paragraph.
  const para = doc.querySelector('p');
  const detail = para ? para.textContent.trim() : '';
  return { title, detail };
}

// Builds the error of an answer with a status from 400 up.
function problemOf(response, text) {
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  let title = '';
  let detail = '';
  if (type.includes('json')) {
    try {
      const body = JSON.parse(text);
      title = typeof body.Title === 'string' ? body.Title : '';
      detail = typeof body.Detail === 'string' ? body.Detail : '';
    } catch {
      // not JSON after all: fall back on the status line below
    }
  } else if (type.includes('html') && text) {
    ({ title, detail } = textOfHtml(text));
  } else if (text && text.length < 300) {
    detail = text.trim();
  }
  if (!title) title = `${response.status} ${response.statusText || t('err.http')}`.trim();
  return new ApiError(response.status, title, detail);
}

// Set by a page that changes the registry (registryAuth.js): gives the
// Authorization header of writes, and after a 401 asks for the password
// (true: ask the server again).
let writeAuth = null;
export function setWriteAuth(provider) {
  writeAuth = provider;
}

// One request. body (an object) is sent as JSON; etag as If-None-Match.
// Resolves to {status, data, etag, headers} (data null for 304 and empty
// bodies);
// rejects with ApiError for statuses from 400 up and for network failures.
// The account signed in on this page (identity.js keeps it), declared to the
// server for the history of changes: a declaration, not a proof. Encoded,
// since a header value cannot carry every character.
function declaredAccount() {
  try {
    const user = JSON.parse(localStorage.getItem('kavreno.user') || 'null');
    return user && typeof user.user_account === 'string' ? encodeURIComponent(user.user_account) : '';
  } catch {
    return '';
  }
}

export async function api(method, url, { body, etag } = {}) {
  const headers = { Accept: 'application/json' };
  const account = declaredAccount();
  if (account) headers['X-Kavreno-Account'] = account;
  if (body !== undefined) headers['Content-Type'] = 'application/json; charset=utf-8';
  if (etag) headers['If-None-Match'] = etag;
  const authorization = method !== 'GET' && writeAuth ? writeAuth.header() : '';
  if (authorization) headers.Authorization = authorization;
  let response;
  try {
    response = await fetch(url, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      // ETags are handled here, not by the browser's cache.
      cache: 'no-store',
      // Without the browser's credentials a 401 never opens its own login
      // prompt: the registry's dialog asks instead.
      ...(authorization !== '' || (writeAuth && method !== 'GET') ? { credentials: 'omit' } : {}),
    });
  } catch {
    throw new ApiError(0, t('err.network'), t('err.networkDetail'));
  }
  if (response.status === 304) return { status: 304, data: null, etag, headers: response.headers };
  if (response.status === 401 && writeAuth && method !== 'GET' && (await writeAuth.ask(Boolean(authorization))))
    return api(method, url, { body, etag });
  const text = await response.text();
  if (response.status >= 400) throw problemOf(response, text);
  let data = null;
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  if (text && type.includes('json')) {
    try {
      data = JSON.parse(text);
    } catch {
      throw new ApiError(response.status, t('err.badAnswer'), t('err.badAnswerDetail'));
    }
  }
  return { status: response.status, data, etag: response.headers.get('ETag') || '', headers: response.headers };
}

export const get = (url, opts) => api('GET', url, opts);
export const post = (url, body) => api('POST', url, { body });
export const put = (url, body) => api('PUT', url, { body });
export const del = (url) => api('DELETE', url);

// Remembers the last answer of each URL so that a repeated read asks with
// If-None-Match and an unchanged resource costs a 304.
export class ConditionalReader {
  constructor() {
    this.cache = new Map();
  }

  // Resolves to {data, changed, headers}; changed is false when the server
  // answered 304 (whose headers say little).
  async read(url) {
    const known = this.cache.get(url);
    const answer = await get(url, { etag: known && known.etag });
    if (answer.status === 304 && known) return { data: known.data, changed: false, headers: answer.headers };
    if (answer.status === 304) {
      // A 304 for an answer this page no longer holds: ask again in full.
      const full = await get(url);
      this.cache.set(url, { etag: full.etag, data: full.data });
      return { data: full.data, changed: true, headers: full.headers };
    }
    this.cache.set(url, { etag: answer.etag, data: answer.data });
    return { data: answer.data, changed: true, headers: answer.headers };
  }

  forget(url) {
    this.cache.delete(url);
  }
}

// Builds a query string from an object, leaving out null and undefined.
export function query(params) {
  const parts = [];
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    parts.push(`${encodeURIComponent(key)}=${encodeURIComponent(value)}`);
  }
  return parts.length ? `?${parts.join('&')}` : '';
}
