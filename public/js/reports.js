// The registry's reports: how a reservation table's items were used over a
// range (share of the open hours per item, weekday by hour, bookings per
// week, top bookers) and who of an in/out board was in on which days of a
// month. Each chart has its table under it and the report goes out as CSV.
import { get, query } from './api.js';
import { h, clear, showProblem, busy } from './dom.js';
import { t, lang, addTexts } from './i18n.js';
import { ymd } from './dates.js';
import { downloadCsv } from './csv.js';
import { barChart, columnChart, heatMap } from './charts.js';

addTexts({
  en: {
    'rep.title': 'Reports',
    'rep.intro': 'How the items of a table were used, and who of a board was in. Times are counted in real minutes; open hours are Monday to Friday except the special days.',
    'rep.usage': 'Usage of a table', 'rep.table': 'Table', 'rep.range': 'Range',
    'rep.thisMonth': 'This month', 'rep.lastMonth': 'Last month', 'rep.thisYear': 'This year', 'rep.anyDates': 'Any dates',
    'rep.from': 'From', 'rep.to': 'To', 'rep.open': 'Open from', 'rep.close': 'to', 'rep.show': 'Show', 'rep.csv': 'Export CSV', 'rep.print': 'Print',
    'rep.share': 'Share of the open hours per item', 'rep.shareLabel': 'Bar chart: share of the open hours booked, per item',
    'rep.item': 'Item', 'rep.bookings': 'Bookings', 'rep.hours': 'Hours booked', 'rep.openHours': 'Open hours', 'rep.shareCol': 'Share',
    'rep.heat': 'When things are booked (weekday × hour)', 'rep.heatLabel': 'Heat map: booked hours by weekday and hour of the day',
    'rep.weeks': 'Bookings per week', 'rep.weeksLabel': 'Column chart: bookings per week',
    'rep.week': 'Week', 'rep.people': 'Top bookers', 'rep.peopleLabel': 'Bar chart: hours booked by the top bookers', 'rep.person': 'Person',
    'rep.none': 'Nothing was booked in this range.', 'rep.noLegend': 'none', 'rep.upTo': 'up to {h} h',
    'rep.attendance': 'Attendance of a board', 'rep.board': 'Board', 'rep.month': 'Month',
    'rep.daysIn': 'Days in', 'rep.hoursIn': 'Hours in', 'rep.firstIn': 'Average first in', 'rep.lastOut': 'Average last out',
    'rep.attLabel': 'Bar chart: hours in per person', 'rep.daysTable': 'Hours in per day', 'rep.unknown': '?',
    'rep.knownFrom': 'The history holds the days from {date}; earlier days are shown as "?" (not known).',
    'rep.noClockOut': 'clock-in without clock-out', 'rep.nobody': 'Nobody is placed on this board.',
    'rep.days': 'Mon,Tue,Wed,Thu,Fri,Sat,Sun',
  },
  ja: {
    'rep.title': 'レポート',
    'rep.intro': '予約表の各項目の利用状況と、掲示板の出退の集計です。時間は実際の経過分で数えます。開館時間は特別日を除く月曜から金曜です。',
    'rep.usage': '予約表の利用状況', 'rep.table': '予約表', 'rep.range': '期間',
    'rep.thisMonth': '今月', 'rep.lastMonth': '先月', 'rep.thisYear': '今年', 'rep.anyDates': '日付を指定',
    'rep.from': '開始日', 'rep.to': '終了日', 'rep.open': '開館', 'rep.close': '〜', 'rep.show': '表示', 'rep.csv': 'CSV 出力', 'rep.print': '印刷',
    'rep.share': '項目ごとの開館時間に占める予約の割合', 'rep.shareLabel': '棒グラフ: 項目ごとの開館時間に占める予約の割合',
    'rep.item': '項目', 'rep.bookings': '予約数', 'rep.hours': '予約時間', 'rep.openHours': '開館時間', 'rep.shareCol': '割合',
    'rep.heat': '予約の多い曜日と時間帯', 'rep.heatLabel': 'ヒートマップ: 曜日と時刻ごとの予約時間',
    'rep.weeks': '週ごとの予約数', 'rep.weeksLabel': '縦棒グラフ: 週ごとの予約数',
    'rep.week': '週', 'rep.people': '予約の多い人', 'rep.peopleLabel': '棒グラフ: 予約の多い人の予約時間', 'rep.person': '氏名',
    'rep.none': 'この期間の予約はありません。', 'rep.noLegend': 'なし', 'rep.upTo': '{h} 時間まで',
    'rep.attendance': '掲示板の出退', 'rep.board': '掲示板', 'rep.month': '月',
    'rep.daysIn': '在席日数', 'rep.hoursIn': '在席時間', 'rep.firstIn': '平均出社', 'rep.lastOut': '平均退社',
    'rep.attLabel': '棒グラフ: 人ごとの在席時間', 'rep.daysTable': '日ごとの在席時間', 'rep.unknown': '?',
    'rep.knownFrom': '履歴は {date} 以降の日を保持しています。それより前の日は「?」(不明) と表示します。',
    'rep.noClockOut': '退社の記録なし', 'rep.nobody': 'この掲示板には誰もいません。',
    'rep.days': '月,火,水,木,金,土,日',
  },
});

const hours = (minutes) => (minutes / 60).toFixed(1);
const percent = (share) => (share === null || share === undefined ? '–' : `${(share * 100).toFixed(1)}%`);
const dayNames = () => t('rep.days').split(',');

// The dates of a preset, as yyyy-mm-dd, from today.
export function presetRange(preset, today = new Date()) {
  const y = today.getFullYear();
  const m = today.getMonth();
  if (preset === 'lastMonth') return [ymd(new Date(y, m - 1, 1)), ymd(new Date(y, m, 0))];
  if (preset === 'thisYear') return [ymd(new Date(y, 0, 1)), ymd(new Date(y, 11, 31))];
  return [ymd(new Date(y, m, 1)), ymd(new Date(y, m + 1, 0))];
}

function table(caption, head, rows, cls = '') {
  return h('div', { class: 'report-table-wrap', tabindex: 0, role: 'region', 'aria-label': caption },
    h('table', { class: `report-table ${cls}` }, h('caption', {}, caption),
      h('thead', {}, h('tr', {}, head.map((c, i) => h('th', { scope: 'col', class: i ? 'num' : '' }, c)))),
      h('tbody', {}, rows.map((r) => h('tr', {}, r.map((c, i) => (i ? h('td', { class: 'num' }, c) : h('th', { scope: 'row' }, c))))))));
}

function figure(title, chart, tableEl) {
  return h('section', { class: 'report-figure' }, h('h3', {}, title), chart, tableEl);
}

// The usage report as CSV rows: one block per table, a blank row between.
export function usageRows(r) {
  const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  return [
    ['table_id', 'start_date', 'end_date', 'open', 'open_minutes'],
    [r.table_id, r.start_date, r.end_date, r.open, r.open_minutes],
    [],
    ['item_id', 'item_name', 'bookings', 'booked_minutes', 'open_minutes', 'booked_open_minutes', 'share'],
    ...r.usage.map((u) => [u.item_id, u.item_name, u.bookings, u.booked_minutes, u.open_minutes, u.booked_open_minutes, u.share ?? '']),
    [],
    ['weekday', ...Array.from({ length: 24 }, (_, i) => `${i}:00`)],
    ...r.weekday_hours.map((row, i) => [days[i], ...row]),
    [],
    ['week', 'start_date', 'end_date', 'bookings', 'booked_minutes'],
    ...r.weeks.map((w) => [w.week, w.start_date, w.end_date, w.bookings, w.booked_minutes]),
    [],
    ['user_id', 'user_name', 'bookings', 'booked_minutes'],
    ...r.people.map((p) => [p.user_id, p.user_name, p.bookings, p.booked_minutes]),
  ];
}

// The attendance report as CSV rows: one per person and day.
export function attendanceRows(r) {
  const rows = [['user_id', 'user_name', 'date', 'known', 'first_in', 'last_out', 'minutes_in', 'no_clock_out']];
  for (const p of r.people) {
    for (const d of p.days) rows.push([p.user_id, p.user_name, d.date, d.known ? 1 : 0, d.first_in ?? '', d.last_out ?? '', d.minutes_in ?? '', d.no_clock_out ? 1 : 0]);
  }
  return rows;
}

function usageView(r) {
  if (!r.usage.some((u) => u.bookings)) return [h('p', { class: 'hint' }, t('rep.none'))];
  const out = [];
  out.push(figure(t('rep.share'),
    barChart(r.usage.map((u) => ({ label: u.item_name, value: u.share || 0, text: percent(u.share) })), { label: t('rep.shareLabel') }),
    table(t('rep.share'), [t('rep.item'), t('rep.bookings'), t('rep.hours'), t('rep.openHours'), t('rep.shareCol')],
      r.usage.map((u) => [u.item_name, u.bookings, hours(u.booked_minutes), hours(u.open_minutes), percent(u.share)]))));
  const names = dayNames();
  const max = Math.max(...r.weekday_hours.flat(), 0);
  const legend = [t('rep.noLegend'), ...[1, 2, 3, 4].map((q) => t('rep.upTo', { h: hours((max * q) / 4) }))];
  out.push(figure(t('rep.heat'),
    heatMap(r.weekday_hours.map((values, i) => ({ label: names[i], values })), Array.from({ length: 24 }, (_, i) => String(i)),
      { label: t('rep.heatLabel'), format: (v) => `${hours(v)} h`, legend }),
    table(t('rep.heat'), ['', ...Array.from({ length: 24 }, (_, i) => `${i}`)],
      r.weekday_hours.map((values, i) => [names[i], ...values.map((v) => (v ? hours(v) : ''))]), 'report-grid')));
  out.push(figure(t('rep.weeks'),
    columnChart(r.weeks.map((w) => ({ label: w.week, short: w.week.slice(5), value: w.bookings, text: String(w.bookings) })), { label: t('rep.weeksLabel') }),
    table(t('rep.weeks'), [t('rep.week'), t('rep.from'), t('rep.to'), t('rep.bookings'), t('rep.hours')],
      r.weeks.map((w) => [w.week, w.start_date, w.end_date, w.bookings, hours(w.booked_minutes)]))));
  out.push(figure(t('rep.people'),
    barChart(r.people.map((p) => ({ label: p.user_name, value: p.booked_minutes, text: `${hours(p.booked_minutes)} h` })), { label: t('rep.peopleLabel') }),
    table(t('rep.people'), [t('rep.person'), t('rep.bookings'), t('rep.hours')],
      r.people.map((p) => [p.user_name, p.bookings, hours(p.booked_minutes)]))));
  return out;
}

function attendanceView(r) {
  if (!r.people.length) return [h('p', { class: 'hint' }, t('rep.nobody'))];
  const out = [h('p', { class: 'hint' }, t('rep.knownFrom', { date: r.known_from }))];
  out.push(figure(t('rep.attendance'),
    barChart(r.people.map((p) => ({ label: p.user_name, value: p.minutes_in, text: `${hours(p.minutes_in)} h` })), { label: t('rep.attLabel') }),
    table(t('rep.attendance'), [t('rep.person'), t('rep.daysIn'), t('rep.hoursIn'), t('rep.firstIn'), t('rep.lastOut')],
      r.people.map((p) => [p.user_name, p.days_in, hours(p.minutes_in), p.average_first_in ?? '–', p.average_last_out ?? '–']))));
  const days = r.people[0].days.map((d) => d.date.slice(8));
  out.push(table(t('rep.daysTable'), [t('rep.person'), ...days],
    r.people.map((p) => [p.user_name, ...p.days.map((d) => {
      if (!d.known) return h('span', { title: t('rep.unknown') }, t('rep.unknown'));
      const text = d.minutes_in ? hours(d.minutes_in) : '';
      return d.no_clock_out ? h('span', { title: t('rep.noClockOut') }, `${text}*`) : text;
    })]), 'report-grid'));
  return out;
}

export function reportsSection(main) {
  const messages = h('div', { class: 'messages' });
  // ---- usage
  const tableSel = h('select', { id: 'rep-table' });
  const preset = h('select', { id: 'rep-preset' }, ['thisMonth', 'lastMonth', 'thisYear', 'anyDates'].map((p) => h('option', { value: p }, t(`rep.${p}`))));
  const [first, last] = presetRange('thisMonth');
  const from = h('input', { id: 'rep-from', type: 'date', value: first, required: true });
  const to = h('input', { id: 'rep-to', type: 'date', value: last, required: true });
  const openFrom = h('input', { id: 'rep-open-from', type: 'time', value: '09:00', required: true });
  const openTo = h('input', { id: 'rep-open-to', type: 'time', value: '18:00', required: true });
  preset.addEventListener('change', () => {
    if (preset.value === 'anyDates') return;
    [from.value, to.value] = presetRange(preset.value);
  });
  for (const input of [from, to]) input.addEventListener('input', () => { preset.value = 'anyDates'; });
  const usageOut = h('div', { class: 'report-out', 'aria-live': 'polite' });
  let usage = null;
  const usageCsv = h('button', { type: 'button', disabled: true, onclick: () => usage && downloadCsv(`kavreno-usage-${usage.start_date}-${usage.end_date}.csv`, usageRows(usage)) }, t('rep.csv'));
  const usageShow = h('button', { type: 'submit', class: 'primary' }, t('rep.show'));
  async function showUsage() {
    try {
      const answer = await get(`/v0/reports/usage${query({ table_id: tableSel.value, start_date: from.value, end_date: to.value, open: `${openFrom.value}-${openTo.value}` })}`);
      usage = answer.data;
      clear(usageOut).append(...usageView(usage));
      usageCsv.disabled = false;
      clear(messages);
    } catch (error) {
      showProblem(messages, error, t('rep.usage'));
    }
  }
  // ---- attendance
  const boardSel = h('select', { id: 'rep-board' });
  const today = new Date();
  const month = h('input', { id: 'rep-month', type: 'month', value: ymd(today).slice(0, 7), required: true });
  const attOut = h('div', { class: 'report-out', 'aria-live': 'polite' });
  let attendance = null;
  const attCsv = h('button', { type: 'button', disabled: true, onclick: () => attendance && downloadCsv(`kavreno-attendance-${attendance.month}.csv`, attendanceRows(attendance)) }, t('rep.csv'));
  const attShow = h('button', { type: 'submit', class: 'primary' }, t('rep.show'));
  async function showAttendance() {
    try {
      const answer = await get(`/v0/reports/attendance${query({ board_id: boardSel.value, month: month.value })}`);
      attendance = answer.data;
      clear(attOut).append(...attendanceView(attendance));
      attCsv.disabled = false;
      clear(messages);
    } catch (error) {
      showProblem(messages, error, t('rep.attendance'));
    }
  }

  const field = (label, input) => h('label', { for: input.id }, label, input);
  main.append(h('section', { class: 'reports-page', id: 'reports', lang: lang() },
    h('div', { class: 'report-head' }, h('h2', {}, t('rep.title')),
      h('button', { type: 'button', class: 'report-print', onclick: () => window.print() }, t('rep.print'))),
    h('p', { class: 'hint' }, t('rep.intro')),
    messages,
    h('section', { class: 'panel report-panel', dataset: { report: 'usage' } },
      h('h2', {}, t('rep.usage')),
      h('form', { class: 'report-filters', onsubmit: (e) => { e.preventDefault(); busy(usageShow, showUsage); } },
        field(t('rep.table'), tableSel), field(t('rep.range'), preset), field(t('rep.from'), from), field(t('rep.to'), to),
        field(t('rep.open'), openFrom), field(t('rep.close'), openTo), usageShow, usageCsv),
      usageOut),
    h('section', { class: 'panel report-panel', dataset: { report: 'attendance' } },
      h('h2', {}, t('rep.attendance')),
      h('form', { class: 'report-filters', onsubmit: (e) => { e.preventDefault(); busy(attShow, showAttendance); } },
        field(t('rep.board'), boardSel), field(t('rep.month'), month), attShow, attCsv),
      attOut)));

  (async () => {
    try {
      const [tables, boards] = await Promise.all([get('/v0/tables'), get('/v0/inoutboards')]);
      for (const tb of tables.data.tables || []) tableSel.append(h('option', { value: tb.table_id }, tb.table_name));
      for (const b of boards.data.inoutboards || []) boardSel.append(h('option', { value: b.board_id }, b.board_name));
    } catch (error) {
      showProblem(messages, error, t('rep.title'));
    }
  })();
}
