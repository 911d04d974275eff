// What a person sees, measured in the page: the contrast of every visible
// text against what lies behind it, of every control's border, and of the
// focus ring; and an axe-core scan. Colours are the computed ones, so a
// rule that inherits the wrong colour shows up here.
import { createRequire } from 'node:module';
import fs from 'node:fs';

const require = createRequire(import.meta.url);
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs in the page. Returns {texts: [...], borders: [...]} where each entry
// is {what, ratio, need}; texts of every element with its own text (inputs
// by their value), borders of inputs, selects, textareas and buttons whose
// border is what marks them out.
function measure() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const x = lum(a);
    const y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  // The opaque colour behind el (its own background included when self).
  const backdrop = (el, self = true) => {
    const layers = [];
    for (let e = self ? el : el.parentElement; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg[3] > 0) layers.push(bg);
      if (bg[3] >= 1) break;
    }
    let colour = parse(getComputedStyle(document.documentElement).backgroundColor);
    if (colour[3] < 1) colour = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
    return colour;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const s = getComputedStyle(el);
    if (s.visibility === 'hidden' || s.display === 'none') return false;
    if (el.closest('.visually-hidden, [hidden], dialog:not([open])')) return false;
    return true;
  };
  const name = (el) => {
    const text = (el.value || el.textContent || '').trim().slice(0, 30);
    return `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''} "${text}"`;
  };
  const texts = [];
  const borders = [];
  for (const el of document.body.querySelectorAll('*')) {
    if (!visible(el) || el.disabled || el.closest(':disabled, [aria-disabled=true]')) continue;
    const s = getComputedStyle(el);
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const field = el.matches('input:not([type=checkbox]):not([type=radio]):not([type=color]), textarea, select');
    if (own || (field && el.value)) {
      const bg = backdrop(el);
      const fg = over([...parse(s.color).slice(0, 3), parse(s.color)[3] * opacity(el)], bg);
      const size = parseFloat(s.fontSize);
      const bold = Number(s.fontWeight) >= 700;
      const large = size >= 24 || (bold && size >= 18.66);
      // Emoji and symbols alone draw in their own colours.
      const words = (field ? el.value : el.textContent).replace(/[\p{Extended_Pictographic}\u2190-\u21ff\u2700-\u27bf\u2800-\u28ff\u00d7\u2039\u203a+\-–—·|,.:;()\s]/gu, '');
      if (words) texts.push({ what: name(el), ratio: ratio(fg, bg), need: large ? 3 : 4.5 });
    }
    if (el.matches('input:not([type=hidden]):not([type=checkbox]):not([type=radio]), textarea, select, button, [role=button]')) {
      const width = parseFloat(s.borderTopWidth);
      const own = backdrop(el);
      const behind = backdrop(el, false);
      // A control whose own fill stands out from its surroundings is marked
      // by that fill; otherwise its border has to.
      if (ratio(own, behind) >= 3) continue;
      if (width < 1 || s.borderTopStyle === 'none') {
        if (el.matches('input, textarea, select')) borders.push({ what: name(el), ratio: 1, need: 3 });
        continue;
      }
      const border = over(parse(s.borderTopColor), behind);
      borders.push({ what: name(el), ratio: ratio(border, behind), need: 3 });
    }
  }
  return { texts, borders };
}

// {texts, borders, low} with low the entries under their need, and min the
// lowest text and border ratios.
export async function contrast(page) {
  const { texts, borders } = await page.evaluate(measure);
  const low = [...texts, ...borders].filter((e) => e.ratio < e.need - 0.005);
  const min = (list) => (list.length ? Math.min(...list.map((e) => e.ratio)) : Infinity);
  return { texts, borders, low, minText: min(texts), minBorder: min(borders) };
}

// The ring of the focused element against what lies behind it: the largest
// ratio of its outline colour or its box-shadow colours against the
// element's surroundings (one of them is enough to see it).
export async function focusRing(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const s = getComputedStyle(el);
    const parse = (c) => (/rgba?\(([^)]+)\)/.exec(c) || [0, '0,0,0,0'])[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    const lum = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => (Math.max(lum(a), lum(b)) + 0.05) / (Math.min(lum(a), lum(b)) + 0.05);
    let behind = [255, 255, 255];
    for (let e = el.parentElement; e; e = e.parentElement) {
      const bg = parse(getComputedStyle(e).backgroundColor);
      if (bg.length > 2 && (bg.length < 4 || bg[3] === 1)) {
        behind = bg;
        break;
      }
    }
    const colours = [];
    if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2) colours.push(parse(s.outlineColor));
    for (const m of s.boxShadow.matchAll(/rgba?\([^)]+\)/g)) colours.push(parse(m[0]));
    return { what: `${el.tagName.toLowerCase()} ${(el.textContent || el.value || '').trim().slice(0, 20)}`,
      ratio: colours.length ? Math.max(...colours.map((c) => ratio(c, behind))) : 1 };
  });
}

// Serious and critical axe-core findings of the page as it stands, each as
// "rule: target".
export async function axeFindings(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n')[1] || ''})`));
  });
  return result;
}
