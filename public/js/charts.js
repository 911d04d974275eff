// Small SVG charts for the reports: horizontal bars, columns and a heat map.
// Each chart is a picture with a short text alternative (role="img" and a
// label); the numbers themselves are always in the table shown with it, so
// a chart never has to be read to get them. Colours come from the page's
// style variables (--accent, --text, --line, --surface), so every colour
// style and print get the same contrast as the rest of the page.
const NS = 'http://www.w3.org/2000/svg';

function svg(tag, attrs = {}, ...children) {
  const el = document.createElementNS(NS, tag);
  for (const [k, v] of Object.entries(attrs)) if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  for (const c of children.flat()) if (c !== null && c !== undefined) el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return el;
}

function frame(width, height, label) {
  // Drawn at its own size; narrower screens scale it down (CSS max-width).
  return svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'chart', role: 'img', 'aria-label': label,
    preserveAspectRatio: 'xMinYMin meet', width, height });
}

const tip = (text) => svg('title', {}, text);

// Horizontal bars, one row per entry: {label, value, text} (text is what is
// written after the bar; value scales it against max, or the largest value).
export function barChart(entries, { label, max } = {}) {
  const rowH = 22;
  const labelW = 130;
  const textW = 70;
  const width = 480;
  const barW = width - labelW - textW;
  const top = Math.max(max || 0, ...entries.map((e) => e.value), 0) || 1;
  const chart = frame(width, Math.max(entries.length, 1) * rowH + 4, label);
  entries.forEach((e, i) => {
    const y = i * rowH + 2;
    const w = Math.max(0, Math.round((e.value / top) * barW));
    chart.append(svg('g', { class: 'chart-row' },
      tip(`${e.label}: ${e.text}`),
      svg('text', { x: labelW - 6, y: y + rowH / 2 + 4, 'text-anchor': 'end', class: 'chart-label' }, clip(e.label, 22)),
      svg('rect', { x: labelW, y: y + 3, width: w, height: rowH - 6, class: 'chart-bar' }),
      svg('text', { x: labelW + w + 6, y: y + rowH / 2 + 4, class: 'chart-value' }, e.text)));
  });
  chart.append(svg('line', { x1: labelW, x2: labelW, y1: 0, y2: Math.max(entries.length, 1) * rowH + 4, class: 'chart-axis' }));
  return chart;
}

// Columns over a row of labels: {label, value, text}; only every n-th label
// is written when there are many.
export function columnChart(entries, { label } = {}) {
  const width = 480;
  const height = 180;
  const bottom = 28;
  const left = 8;
  const top = Math.max(...entries.map((e) => e.value), 0) || 1;
  const chart = frame(width, height, label);
  const step = (width - left * 2) / Math.max(entries.length, 1);
  const every = Math.ceil(entries.length / 8);
  entries.forEach((e, i) => {
    const h = Math.round((e.value / top) * (height - bottom - 8));
    const x = left + i * step;
    chart.append(svg('g', { class: 'chart-row' }, tip(`${e.label}: ${e.text}`),
      svg('rect', { x: x + step * 0.12, y: height - bottom - h, width: Math.max(1, step * 0.76), height: h, class: 'chart-bar' }),
      i % every === 0 ? svg('text', { x: x + step / 2, y: height - bottom + 16, 'text-anchor': 'middle', class: 'chart-label' }, e.short || e.label) : null));
  });
  chart.append(svg('line', { x1: 0, x2: width, y1: height - bottom, y2: height - bottom, class: 'chart-axis' }));
  return chart;
}

// A grid of cells shaded by value: rows [{label, values[]}], columns
// [labels]. Five shades from the surface to the accent colour, with the
// legend under the grid; format(value) is the cell's tooltip.
export function heatMap(rows, columns, { label, format = String, legend = [] } = {}) {
  const cell = 22;
  const left = 44;
  const top = 18;
  const width = Math.max(left + columns.length * cell + 4, left + 5 * 104);
  const height = top + rows.length * cell + 34;
  const max = Math.max(...rows.flatMap((r) => r.values), 0) || 1;
  const chart = frame(width, height, label);
  columns.forEach((c, j) => {
    if (j % 3 === 0) chart.append(svg('text', { x: left + j * cell + cell / 2, y: top - 5, 'text-anchor': 'middle', class: 'chart-label' }, c));
  });
  rows.forEach((r, i) => {
    chart.append(svg('text', { x: left - 6, y: top + i * cell + cell / 2 + 4, 'text-anchor': 'end', class: 'chart-label' }, r.label));
    r.values.forEach((v, j) => {
      const level = v <= 0 ? 0 : Math.min(4, Math.ceil((v / max) * 4));
      chart.append(svg('rect', { x: left + j * cell + 1, y: top + i * cell + 1, width: cell - 2, height: cell - 2,
        class: `chart-heat heat-${level}` }, tip(`${r.label} ${columns[j]}: ${format(v)}`)));
    });
  });
  const y = top + rows.length * cell + 10;
  for (let level = 0; level <= 4; level++) {
    chart.append(svg('rect', { x: left + level * 104, y, width: cell - 2, height: cell - 2, class: `chart-heat heat-${level}` }),
      svg('text', { x: left + level * 104 + cell + 2, y: y + 15, class: 'chart-label' }, legend[level] ?? ''));
  }
  return chart;
}

function clip(text, n) {
  const s = String(text);
  return s.length > n ? `${s.slice(0, n - 1)}…` : s;
}
