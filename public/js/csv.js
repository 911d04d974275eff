// CSV files as spreadsheets write and read them: RFC 4180 quoting, UTF-8
// with or without a byte-order mark or Shift_JIS (what spreadsheets in Japan
// export) on the way in, UTF-8 with a byte-order mark on the way out.

export class CsvError extends Error {
  constructor(code, line) {
    super(`${code} at line ${line}`);
    this.name = 'CsvError';
    this.code = code;
    this.line = line;
  }
}

// The text of a file's bytes and the encoding it was read in: UTF-8 when the
// bytes are valid UTF-8 (the mark dropped), otherwise Shift_JIS.
export function decodeBytes(buffer) {
  const bytes = buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
  try {
    const text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
    return { text: text.startsWith('\ufeff') ? text.slice(1) : text, encoding: 'utf-8' };
  } catch {
    return { text: new TextDecoder('shift_jis').decode(bytes), encoding: 'shift_jis' };
  }
}

// Rows of cells. Quoted cells may hold commas, doubled quotes and line ends;
// lines end in CRLF, LF or CR. A row of one empty cell (a blank line) is
// left out. Each row carries the line it starts on as row.line. A quote that
// is never closed, or text right after a closing quote, throws CsvError.
export function parseCsv(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let fresh = true; // nothing of the cell read yet
  let line = 1;
  let rowLine = 1;
  let i = 0;
  const n = text.length;
  const endCell = () => {
    row.push(cell);
    cell = '';
    fresh = true;
  };
  const endRow = () => {
    endCell();
    if (!(row.length === 1 && row[0] === '')) {
      row.line = rowLine;
      rows.push(row);
    }
    row = [];
  };
  while (i < n) {
    const c = text[i];
    if (c === '"' && fresh) {
      // A quoted cell: up to the quote that is not doubled.
      const start = line;
      fresh = false;
      i++;
      for (;;) {
        if (i >= n) throw new CsvError('unclosedQuote', start);
        const d = text[i];
        if (d === '"') {
          if (text[i + 1] !== '"') break;
          cell += '"';
          i += 2;
          continue;
        }
        if (d === '\n' || (d === '\r' && text[i + 1] !== '\n')) line++;
        cell += d;
        i++;
      }
      i++;
      if (i < n && text[i] !== ',' && text[i] !== '\r' && text[i] !== '\n') throw new CsvError('afterQuote', line);
      continue;
    }
    if (c === ',') {
      endCell();
      i++;
      continue;
    }
    if (c === '\r' || c === '\n') {
      i += c === '\r' && text[i + 1] === '\n' ? 2 : 1;
      endRow();
      line++;
      rowLine = line;
      continue;
    }
    cell += c;
    fresh = false;
    i++;
  }
  if (!fresh || row.length) endRow();
  return rows;
}

// A cell that a spreadsheet would read as a formula (one beginning with =,
// +, -, @, a tab or a CR) gets a leading ' so that it stays text.
export function safeCell(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
}

// The one cell writer of every export: each cell made safe, then quoted when
// it holds a quote, a line end, a separator or blanks at either end. A ";" or
// a tab is quoted too: a spreadsheet set to split on either would otherwise
// start a new cell there, and that cell could begin with a formula.
export function writeCsv(rows) {
  const quote = (value) => {
    const text = safeCell(value);
    return /[",;\t\r\n]|^\s|\s$/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  };
  return rows.map((row) => row.map(quote).join(',')).join('\r\n') + '\r\n';
}

// Hands the rows to the browser as a download named name, in UTF-8 with a
// byte-order mark so that spreadsheets read it as UTF-8.
export function downloadCsv(name, rows) {
  const blob = new Blob(['\ufeff', writeCsv(rows)], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// Header names compared loosely: width folded (full-width letters),
// letter case, blanks, "_", "-" and "・" left out.
export function headerKey(text) {
  return String(text).normalize('NFKC').toLowerCase().replace(/[\s_\-・･]/g, '');
}

// Which column of the header row holds each field. columns: {field:
// [names...]}. Resolves to {map: {field: index}, unknown: [cells]} when at
// least one cell names a field (the row is a header), else null.
export function readHeader(row, columns) {
  const byName = new Map();
  for (const [field, names] of Object.entries(columns)) {
    for (const name of names) byName.set(headerKey(name), field);
  }
  const map = {};
  const unknown = [];
  row.forEach((cell, index) => {
    const field = byName.get(headerKey(cell));
    if (field && !(field in map)) map[field] = index;
    else if (cell.trim() !== '') unknown.push(cell);
  });
  return Object.keys(map).length ? { map, unknown } : null;
}
