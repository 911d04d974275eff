// Small DOM helpers shared by the user pages and the registry pages.
import { t } from './i18n.js';

// h('button', {class: 'x', onclick: fn}, 'text', child, ...) builds an
// element. "value" is set after the children, so a <select> keeps it.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  let value;
  for (const [key, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (key === 'class') el.className = v;
    else if (key === 'dataset') Object.assign(el.dataset, v);
    else if (key === 'value') value = v;
    else if (key.startsWith('on') && typeof v === 'function') el.addEventListener(key.slice(2), v);
    else if (typeof v === 'boolean' || typeof v === 'number') {
      if (key in el) el[key] = v;
      else el.setAttribute(key, v === true ? '' : String(v));
    } else el.setAttribute(key, v);
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  if (value !== undefined) {
    // The attribute too, so that an input can be found by the value it was
    // drawn with.
    if (el.tagName === 'INPUT') el.setAttribute('value', String(value));
    el.value = value;
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

// Shows an error in area: a line of context (what failed), what it means
// for this operation (explain, in the page's language) and the problem's
// title and detail as the server sent them. Replaces what the area showed
// before; returns the alert.
export function showProblem(area, error, context, explain) {
  const title = error && error.title ? error.title : t('err.unknown');
  const detail = error && error.title ? error.detail : error && error.message;
  const alert = h(
    'div',
    { class: 'alert alert-error', role: 'alert', tabindex: '-1' },
    context ? h('div', { class: 'alert-context' }, context) : null,
    explain ? h('p', { class: 'alert-explain' }, explain) : null,
    h(explain ? 'small' : 'strong', { class: 'alert-title' }, title),
    detail ? h(explain ? 'small' : 'span', { class: 'alert-detail' }, ' ', detail) : null,
    h('button', { type: 'button', class: 'alert-close', 'aria-label': t('closeMessage'), onclick: () => clear(area) }, '×'),
  );
  clear(area).append(alert);
  return alert;
}

export function showNotice(area, text, kind = 'info') {
  clear(area).append(
    h(
      'div',
      { class: `alert alert-${kind}`, role: kind === 'info' ? 'status' : 'alert' },
      h('span', {}, text),
      h('button', { type: 'button', class: 'alert-close', 'aria-label': t('closeMessage'), onclick: () => clear(area) }, '×'),
    ),
  );
}

// Runs an action with its button disabled, so a double click sends once.
export async function busy(button, action) {
  if (button) button.disabled = true;
  try {
    return await action();
  } finally {
    if (button) button.disabled = false;
  }
}

// A button that asks for a second click before it acts ("Delete" then
// "Really delete?"); the question lapses after a few seconds.
// what, when given, names the thing acted on for screen readers ("Delete"
// of which row).
export function confirmButton(label, question, action, attrs = {}, what = '') {
  let armed = false;
  let timer = 0;
  const named = (text) => (what ? `${text} – ${what}` : null);
  const button = h('button', { type: 'button', 'aria-label': named(label), ...attrs }, label);
  const disarm = () => {
    armed = false;
    button.textContent = label;
    if (what) button.setAttribute('aria-label', named(label));
    button.classList.remove('armed');
  };
  button.addEventListener('click', async () => {
    if (!armed) {
      armed = true;
      button.textContent = question;
      if (what) button.setAttribute('aria-label', named(question));
      button.classList.add('armed');
      clearTimeout(timer);
      timer = setTimeout(disarm, 5000);
      return;
    }
    clearTimeout(timer);
    disarm();
    await busy(button, action);
  });
  return button;
}
