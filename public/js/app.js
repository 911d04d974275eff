// The user pages: who am I, the reservation view and the in/out board.
import { applyTranslations, t } from './i18n.js';
import { loadConfig, applyLook, isOn, DEFAULTS } from './config.js';
import { h, clear, showProblem } from './dom.js';
import { Identity } from './identity.js';
import { mountReservations } from './reservations.js';
import { mountInoutboard } from './inoutboard.js';
import { mountMyBookings } from './myBookings.js';

const VIEWS = [
  { id: 'reservation', label: () => t('tab.reservation'), mount: mountReservations },
  { id: 'mine', label: () => t('tab.mine'), mount: mountMyBookings, needs: 'reservation' },
  { id: 'inoutboard', label: () => t('tab.inoutboard'), mount: mountInoutboard },
];

// Seconds between refreshes, from ?refresh=N (at least 1; 30 by default).
function refreshSeconds() {
  const n = Number(new URLSearchParams(location.search).get('refresh'));
  return Number.isFinite(n) && n >= 1 ? n : 30;
}

async function main() {
  applyTranslations(document);
  const messages = document.getElementById('messages');
  let config = { ...DEFAULTS };
  try {
    config = await loadConfig();
  } catch (error) {
    showProblem(messages, error, t('err.config'));
  }
  applyLook(config);

  const identity = new Identity(document.getElementById('whoami'), messages, config['Account Placeholder']);
  identity.verify();

  const enabled = VIEWS.filter((v) => isOn(config[v.needs || v.id]));
  const tabs = document.getElementById('tabs');
  const view = document.getElementById('view');
  const ctx = { config, identity, messages, refreshSeconds: refreshSeconds() };
  let current = null;

  function show() {
    const wanted = location.hash.replace('#', '');
    const chosen = enabled.find((v) => v.id === wanted) || enabled[0];
    for (const tab of tabs.querySelectorAll('a')) {
      tab.setAttribute('aria-current', tab.dataset.view === (chosen && chosen.id) ? 'page' : 'false');
    }
    if (current) current.unmount();
    current = null;
    clear(view);
    if (!chosen) {
      view.append(h('p', { class: 'empty' }, t('noViews')));
      return;
    }
    current = chosen.mount(view, ctx);
  }

  for (const v of enabled) tabs.append(h('a', { href: `#${v.id}`, dataset: { view: v.id } }, v.label()));
  window.addEventListener('hashchange', show);
  show();
}

main();
