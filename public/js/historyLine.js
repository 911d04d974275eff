// "Booked by X on …, changed by Y on …": who made and who last changed a
// booking, from the history of changes. The accounts are what the pages
// declared, not a proof, and the line says so.
import { get, query } from './api.js';
import { h, clear } from './dom.js';
import { t, lang, addTexts } from './i18n.js';
import { formatDateTime } from './dates.js';

addTexts({
  en: {
    'hist.booked': 'Booked by {who} on {when}',
    'hist.changed': ', changed by {who} on {when}',
    'hist.someone': 'an unnamed page',
    'hist.declared': 'Names as the pages declared them, not a proof.',
  },
  ja: {
    'hist.booked': '{who} が {when} に予約',
    'hist.changed': '、{who} が {when} に変更',
    'hist.someone': '名前のないページ',
    'hist.declared': '名前はページの申告どおりで、証明ではありません。',
  },
});

const who = (record) => record.account || t('hist.someone');
const when = (record) => formatDateTime(new Date(record.changed_at), lang());

// The text of the line from a booking's records (newest first, as the
// server lists them); '' when there is none.
export function historyText(records) {
  const made = records.find((r) => r.operation === 'insert');
  if (!made) return '';
  const changed = records.find((r) => r.operation === 'update' && r.history_id > made.history_id);
  return t('hist.booked', { who: who(made), when: when(made) }) +
    (changed ? t('hist.changed', { who: who(changed), when: when(changed) }) : '');
}

// An element that fills itself with the line of reservation reservationId;
// it stays empty when the history has nothing or cannot be read.
export function historyLine(reservationId) {
  const line = h('p', { class: 'history-line', title: t('hist.declared') });
  get(`/v0/history${query({ resource: 'reservations', id: reservationId })}`).then((answer) => {
    const text = answer.data && answer.data.history ? historyText(answer.data.history) : '';
    if (text) clear(line).append(text, ' ', h('small', { class: 'history-declared' }, t('hist.declared')));
  }, () => {});
  return line;
}
