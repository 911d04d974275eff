// A booking or change the server refused because it overlaps another
// booking of the same item (an office may have the server refuse overlaps;
// its reservation listings then say so in a header).
import { h, clear, showProblem } from './dom.js';
import { addTexts, t } from './i18n.js';

addTexts({
  en: {
    'ovl.refusedTitle': 'Someone else has booked that time already.',
    'ovl.refusedHint': 'Nothing of this booking was stored. Choose another time or another item and try again.',
    'ovl.refusedRule': 'This server does not take bookings that overlap.',
    'ovl.changeHint': 'Change the time or the items and try again.',
  },
  ja: {
    'ovl.refusedTitle': 'その時間は、既にほかの人が予約しています。',
    'ovl.refusedHint': 'この予約は一件も登録されていません。別の時間か別のアイテムを選んで、もう一度お試しください。',
    'ovl.refusedRule': 'このサーバーでは、重なる予約はできません。',
    'ovl.changeHint': '時間かアイテムを変えて、もう一度お試しください。',
  },
});

// Whether an answer of the reservation listing says that overlaps are refused.
export function refusesOverlaps(headers) {
  return Boolean(headers && headers.get && headers.get('X-Kavreno-Reject-Overlaps') === '1');
}

// Shows why a write failed in area. A 409 from a server that refuses
// overlaps is said plainly, with the server's detail (which names the item
// and the other booking's time); everything else as any other problem.
export function showWriteProblem(area, error, context, refuses) {
  if (!(error && error.status === 409 && refuses)) return showProblem(area, error, context);
  const alert = h('div', { class: 'alert alert-error overlap-refused', role: 'alert', tabindex: '-1' },
    h('div', { class: 'alert-context' }, context),
    h('strong', {}, t('ovl.refusedTitle')),
    error.detail ? h('p', { class: 'alert-detail' }, error.detail) : null,
    h('p', { class: 'alert-hint' }, `${t('ovl.refusedHint')} ${t('ovl.refusedRule')}`),
    h('button', { type: 'button', class: 'alert-close', 'aria-label': t('closeMessage'), onclick: () => clear(area) }, '×'));
  clear(area).append(alert);
  return alert;
}
