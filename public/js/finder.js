// "Find a free item": a date, a time range, how many items are needed
// together and, when it repeats, the repeat. Lists the items of the table
// that are free for the whole range on every date and books the chosen one
// (or the chosen several, as one bulk per date) in one click.
import { get, post, query } from './api.js';
import { h, clear, showNotice, busy } from './dom.js';
import { addTexts, t, lang } from './i18n.js';
import { ymd, iso, parseYmd, startOfDay, formatDay, hhmm } from './dates.js';
import { RepeatPanel } from './repeat.js';
import { refusesOverlaps, showWriteProblem } from './refusal.js';

addTexts({
  en: {
    'find.open': 'Find a free item',
    'find.title': 'Find a free item',
    'find.date': 'Date',
    'find.from': 'From',
    'find.to': 'To',
    'find.count': 'Items needed together',
    'find.search': 'Show free items',
    'find.results': 'Free items',
    'find.resultsFor': 'Free for {when}',
    'find.resultsRepeat': 'Free for {when}, on all {n} dates',
    'find.none': 'No item is free for the whole time. Try another time or date.',
    'find.tooFew': 'Only {free} of the {n} items needed are free for the whole time.',
    'find.book': 'Book {item}',
    'find.bookSeveral': 'Book the chosen {n} items',
    'find.chooseN': 'Choose {n} items.',
    'find.readFailed': 'The bookings could not be read.',
  },
  ja: {
    'find.open': '空きアイテムを探す',
    'find.title': '空いているアイテムを探す',
    'find.date': '日付',
    'find.from': '開始',
    'find.to': '終了',
    'find.count': '同時に必要な数',
    'find.search': '空きを表示',
    'find.results': '空いているアイテム',
    'find.resultsFor': '{when} に空いているもの',
    'find.resultsRepeat': '{when} から {n} 回すべてに空いているもの',
    'find.none': 'この時間ずっと空いているアイテムはありません。別の時間か日付をお試しください。',
    'find.tooFew': '必要な {n} 個のうち、この時間ずっと空いているのは {free} 個だけです。',
    'find.book': '{item} を予約',
    'find.bookSeveral': '選んだ {n} 個を予約',
    'find.chooseN': '{n} 個選んでください。',
    'find.readFailed': '予約を読めませんでした。',
  },
});

export class FinderDialog {
  constructor(view) {
    this.view = view;
    this.date = h('input', { type: 'date', id: 'find-date', required: true });
    this.from = h('input', { type: 'time', id: 'find-from', required: true, step: 60, value: '09:00' });
    this.to = h('input', { type: 'time', id: 'find-to', required: true, step: 60, value: '10:00' });
    this.count = h('input', { type: 'number', id: 'find-needed', min: 1, value: 1, class: 'narrow' });
    this.desc = h('input', { type: 'text', id: 'find-desc', maxlength: 1000 });
    this.repeat = new RepeatPanel({
      range: () => this.range(), itemIds: () => [], table: () => view.table, itemName: (id) => view.itemName(id),
    }, 'find', { dates: false });
    this.results = h('div', { class: 'finder-results', 'aria-live': 'polite' });
    this.messages = h('div', { class: 'dialog-messages' });
    this.submit = h('button', { type: 'submit', class: 'primary' }, t('find.search'));
    this.form = h('form', {
      onsubmit: (e) => { e.preventDefault(); busy(this.submit, () => this.search()); },
      oninput: (e) => { if (!this.results.contains(e.target)) { clear(this.results); this.repeat.changed(e); } },
    },
    h('h3', { id: 'finder-title' }, t('find.title')),
    h('div', { class: 'row3' },
      h('label', { for: 'find-date' }, t('find.date'), this.date),
      h('label', { for: 'find-from' }, t('find.from'), this.from),
      h('label', { for: 'find-to' }, t('find.to'), this.to)),
    h('label', { for: 'find-needed', class: 'field-inline' }, h('span', {}, t('find.count')), this.count),
    this.repeat.el,
    h('label', { for: 'find-desc' }, t('res.desc'), this.desc),
    this.messages,
    h('div', { class: 'dialog-buttons' }, this.submit,
      h('button', { type: 'button', onclick: () => this.dialog.close() }, t('close'))),
    this.results);
    this.dialog = h('dialog', { id: 'finder', class: 'dialog', 'aria-labelledby': 'finder-title' }, this.form);
  }

  open() {
    const view = this.view;
    if (!view.table) return;
    const today = startOfDay(new Date());
    this.date.value = ymd(view.anchor < today ? today : view.anchor);
    this.count.max = String(Math.max(1, view.items.length));
    this.repeat.reset();
    clear(this.results);
    clear(this.messages);
    this.dialog.showModal();
    const heading = this.dialog.querySelector('h3');
    heading.tabIndex = -1;
    heading.focus();
  }

  range() {
    const day = parseYmd(this.date.value);
    const from = /^(\d{2}):(\d{2})/.exec(this.from.value);
    const to = /^(\d{2}):(\d{2})/.exec(this.to.value);
    if (!day || !from || !to) return null;
    const at = (m) => new Date(day.getFullYear(), day.getMonth(), day.getDate(), Number(m[1]), Number(m[2]));
    const start = at(from);
    const end = at(to);
    return end > start ? { start, end } : null;
  }

  async search() {
    const view = this.view;
    clear(this.messages);
    clear(this.results);
    const range = this.range();
    if (!range) {
      showNotice(this.messages, this.date.value && this.from.value && this.to.value ? t('res.endBeforeStart') : t('res.needTimes'), 'warning');
      return;
    }
    const dates = this.repeat.chosen(range);
    const problem = view.rangeProblem(range) || (dates.length ? null : t('rep.noDates'));
    if (problem) {
      showNotice(this.messages, problem, 'warning');
      return;
    }
    let rows;
    try {
      const answer = await get(`/v0/reservations${query({ table_id: view.tableId, start_datetime: iso(dates[0].start),
        end_datetime: iso(dates[dates.length - 1].end) })}`);
      view.rejectOverlaps = refusesOverlaps(answer.headers);
      rows = (answer.data && answer.data.reservations) || [];
    } catch (error) {
      showWriteProblem(this.messages, error, t('find.readFailed'), false);
      return;
    }
    const busyItems = new Set(rows.filter((r) => dates.some((o) => new Date(r.start_datetime) < o.end && new Date(r.end_datetime) > o.start))
      .map((r) => r.item_id));
    const free = view.items.filter((i) => !busyItems.has(i.item_id));
    const n = Math.max(1, Math.min(view.items.length, Math.floor(Number(this.count.value) || 1)));
    const when = `${formatDay(range.start, lang())} ${hhmm(range.start)}–${hhmm(range.end)}`;
    const heading = h('h4', {}, dates.length > 1 ? t('find.resultsRepeat', { when, n: dates.length }) : t('find.resultsFor', { when }));
    if (!free.length || free.length < n) {
      this.results.append(heading, h('p', { class: 'empty' }, free.length ? t('find.tooFew', { free: free.length, n }) : t('find.none')));
      return;
    }
    if (n === 1) {
      this.results.append(heading, h('ul', { class: 'finder-list', 'aria-label': t('find.results') }, free.map((item) => {
        const button = h('button', { type: 'button', class: 'primary', dataset: { itemId: item.item_id },
          onclick: () => busy(button, () => this.book([item.item_id], dates)) }, t('find.book', { item: item.item_name }));
        return h('li', {}, h('span', { class: 'finder-item' }, item.item_name), button);
      })));
      return;
    }
    const boxes = free.map((item, k) => h('input', { type: 'checkbox', name: 'find-item', value: item.item_id, checked: k < n }));
    const bookButton = h('button', { type: 'button', class: 'primary', onclick: () => busy(bookButton, () => {
      const chosen = boxes.filter((b) => b.checked).map((b) => Number(b.value));
      if (chosen.length !== n) {
        showNotice(this.messages, t('find.chooseN', { n }), 'warning');
        return undefined;
      }
      return this.book(chosen, dates);
    }) }, t('find.bookSeveral', { n }));
    this.results.append(heading, h('ul', { class: 'finder-list', 'aria-label': t('find.results') },
      free.map((item, k) => h('li', {}, h('label', { class: 'check' }, boxes[k], item.item_name)))), bookButton);
  }

  async book(itemIds, dates) {
    const view = this.view;
    const user = view.ctx.identity.user;
    clear(this.messages);
    if (!user) {
      showNotice(this.messages, t('res.signInFirst'), 'warning');
      return;
    }
    try {
      await post(`/v0/reservations${query({ table_id: view.tableId })}`, {
        reservations: dates.map((o) => ({
          item_ids: itemIds, user_id: user.user_id, start_datetime: iso(o.start), end_datetime: iso(o.end),
          reservation_desc: this.desc.value,
        })),
      });
    } catch (error) {
      showWriteProblem(this.messages, error, t('res.bookFailed'), view.rejectOverlaps);
      return;
    }
    this.dialog.close();
    this.desc.value = '';
    showNotice(view.area, dates.length > 1 ? t('rep.booked', { n: dates.length }) : t('res.booked'));
    view.anchor = startOfDay(dates[0].start);
    await view.reload();
  }
}
