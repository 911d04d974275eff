// The configuration values that shape the pages: look, title, views, the
// account field's placeholder and the clock marks.
import { get, query } from './api.js';

export const STYLES = ['styleGreen', 'styleBlue', 'styleOrange', 'styleDark'];

export const CONFIG_ITEMS = [
  'Server name',
  'Color style',
  'Account Placeholder',
  'reservation',
  'inoutboard',
  'clock-in prefix',
  'clock-out prefix',
];

export const DEFAULTS = {
  'Server name': 'Kavreno',
  'Color style': 'styleGreen',
  'Account Placeholder': '',
  reservation: 'true',
  inoutboard: 'false',
  'clock-in prefix': '🔵',
  'clock-out prefix': '🚫',
};

// Resolves to {values, etag}; values holds every item of CONFIG_ITEMS.
// Rejects with the ApiError of a failed read.
export async function loadConfig() {
  const answer = await get(`/v0/configuration${query({ items: CONFIG_ITEMS.join(',') })}`);
  const values = { ...DEFAULTS };
  for (const row of (answer.data && answer.data.config) || []) values[row.item] = row.value ?? '';
  return values;
}

export function isOn(value) {
  return String(value).trim().toLowerCase() === 'true';
}

// Sets the colour style and the title; suffix is added to the title.
export function applyLook(values, suffix = '') {
  const style = STYLES.includes(values['Color style']) ? values['Color style'] : STYLES[0];
  document.documentElement.dataset.style = style;
  // A new database names the server "index": that is no name to show.
  const given = (values['Server name'] || '').trim();
  const name = given && given !== 'index' ? given : DEFAULTS['Server name'];
  document.title = suffix ? `${name} – ${suffix}` : name;
  for (const el of document.querySelectorAll('[data-server-name]')) el.textContent = name;
}
