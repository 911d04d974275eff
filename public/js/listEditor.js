// An editable, ordered list of one resource for the registry pages: every
// row can be changed in place, disabled, deleted and moved (drag and drop on
// its handle, or the arrow keys on the focused handle); a form adds rows.
// What was typed stays in place when the server refuses it.
import { get, post, put, del } from './api.js';
import { h, clear, showProblem, showNotice, busy, confirmButton } from './dom.js';
import { t, explain } from './i18n.js';

// Makes rows of a list movable. onOrder(ids, movedId) receives the new order.
export class Reorder {
  constructor(onOrder) {
    this.onOrder = onOrder;
    this.ids = [];
    this.dragId = null;
  }

  reset() {
    this.ids = [];
  }

  attach(li, id, handle) {
    this.ids.push(id);
    handle.draggable = true;
    handle.addEventListener('dragstart', (e) => {
      this.dragId = id;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', String(id));
      e.dataTransfer.setDragImage(li, 12, 12);
      li.classList.add('dragging');
    });
    handle.addEventListener('dragend', () => {
      this.dragId = null;
      li.classList.remove('dragging');
    });
    li.addEventListener('dragover', (e) => {
      if (this.dragId === null || this.dragId === id) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      li.classList.add('drag-over');
    });
    li.addEventListener('dragleave', () => li.classList.remove('drag-over'));
    li.addEventListener('drop', (e) => {
      li.classList.remove('drag-over');
      if (this.dragId === null || this.dragId === id) return;
      e.preventDefault();
      this.move(this.dragId, this.ids.indexOf(id));
    });
    handle.addEventListener('keydown', (e) => {
      const delta = { ArrowUp: -1, ArrowDown: 1 }[e.key];
      if (!delta) return;
      e.preventDefault();
      const to = this.ids.indexOf(id) + delta;
      if (to >= 0 && to < this.ids.length) this.move(id, to);
    });
  }

  // Moves id to position to: the row dropped on gives up its place.
  move(id, to) {
    const ids = this.ids.filter((x) => x !== id);
    ids.splice(to, 0, id);
    this.onOrder(ids, id);
  }
}

// Not a <button>: Firefox does not drag buttons. what names the row.
export function handleButton(what = '') {
  return h('span', { class: 'handle', role: 'button', tabindex: '0',
    'aria-label': what ? `${t('reg.move')} – ${what}` : t('reg.move'), title: t('reg.move') }, '⠿');
}

// Shows a refusal next to what caused it and moves the focus there.
export function showNear(area, error, context, op, key) {
  const alert = showProblem(area, error, context, explain(op, key, error && error.status));
  alert.focus();
  return alert;
}

// A blank optional field is stored as no value (null), like the rows the
// database starts with.
function fieldValue(field, text) {
  if (field.type !== 'number') return { value: text.trim() === '' && !field.required ? null : text };
  const trimmed = text.trim();
  if (trimmed === '') return { value: field.default ?? null };
  if (!/^[+-]?\d+$/.test(trimmed)) return { error: t('reg.number', { field: field.label }) };
  return { value: Number(trimmed) };
}

// options:
//   title, key (the JSON member), idField, fields [{name, label, type
//   ('text' | 'number'), required, size ('narrow' | 'wide'), default}],
//   disable (whether rows have a disable flag), listUrl, createUrl,
//   updateUrl, orderUrl, deleteUrl(id), extras(row) -> elements,
//   onLoaded(rows), selectedId, rowName(row) (the row's name in buttons'
//   accessible names; the first field by default). A field's help is a line
//   under it in the add form.
export class ListEditor {
  constructor(options) {
    this.o = options;
    this.rows = [];
    this.drafts = new Map(); // id -> {field: text} not yet saved
    this.area = h('div', { class: 'area-messages' });
    this.list = h('ul', { class: 'list', dataset: { list: options.key } });
    this.reorder = new Reorder((ids, moved) => this.saveOrder(ids, moved));
    this.addInputs = {};
    this.addArea = h('div', { class: 'area-messages add-messages' });
    const addButton = h('button', { type: 'submit', class: 'primary' }, t('add'));
    this.addForm = h('form', { class: 'add-form', dataset: { add: options.key },
      onsubmit: (e) => { e.preventDefault(); busy(addButton, () => this.add()); } },
    h('p', { class: 'add-title' }, t('reg.new')),
    options.fields.map((f) => {
      const input = this.input(f, '');
      this.addInputs[f.name] = input;
      return this.labelled(f, input, true);
    }),
    addButton, this.addArea);
    this.element = h('section', { class: 'panel', dataset: { editor: options.key } },
      h('h2', {}, options.title), this.area,
      h('p', { class: 'hint' }, t('reg.moveHint')),
      this.list, this.addForm);
  }

  input(field, value) {
    return h('input', { type: 'text', inputmode: field.type === 'number' ? 'numeric' : null,
      name: field.name, value: value ?? '', required: Boolean(field.required), maxlength: 255 });
  }

  labelled(field, input, withHelp = false) {
    if (!field.help) return h('label', { class: `field${field.size ? ` ${field.size}` : ''}` }, field.label, input);
    if (!withHelp) {
      input.title = field.help;
      return h('label', { class: `field${field.size ? ` ${field.size}` : ''}` }, field.label, input);
    }
    const id = `help-${this.o.key}-${field.name}`;
    input.setAttribute('aria-describedby', id);
    return h('div', { class: `field with-help${field.size ? ` ${field.size}` : ''}` },
      h('label', { class: 'field' }, field.label, input), h('small', { class: 'help', id }, field.help));
  }

  rowName(row) {
    if (this.o.rowName) return this.o.rowName(row);
    return String(row[this.o.fields[0].name] ?? row[this.o.idField]);
  }

  async load(focusId) {
    try {
      const answer = await get(this.o.listUrl);
      this.rows = (answer.data && answer.data[this.o.key]) || [];
    } catch (error) {
      showProblem(this.area, error, t('reg.loadFailed'));
      return;
    }
    this.render();
    if (this.o.onLoaded) this.o.onLoaded(this.rows);
    if (focusId !== undefined) {
      const handle = this.list.querySelector(`[data-id="${focusId}"] .handle`);
      if (handle) handle.focus();
    }
  }

  render() {
    clear(this.list);
    this.reorder.reset();
    if (!this.rows.length) this.list.append(h('li', { class: 'empty' }, t('reg.empty')));
    for (const row of this.rows) this.list.append(this.rowElement(row));
  }

  rowElement(row) {
    const id = row[this.o.idField];
    const draft = this.drafts.get(id) || {};
    const inputs = {};
    const what = this.rowName(row);
    const saveButton = h('button', { type: 'submit', 'aria-label': `${t('save')} – ${what}` }, t('save'));
    const li = h('li', { class: 'list-row', dataset: { id } });
    const rowArea = h('div', { class: 'area-messages row-messages' });
    const markDirty = () => {
      const d = {};
      for (const f of this.o.fields) {
        if (inputs[f.name].value !== String(row[f.name] ?? '')) d[f.name] = inputs[f.name].value;
      }
      if (disableBox && disableBox.checked !== Boolean(row.disable)) d.disable = disableBox.checked;
      if (Object.keys(d).length) this.drafts.set(id, d);
      else this.drafts.delete(id);
      li.classList.toggle('dirty', this.drafts.has(id));
    };
    for (const f of this.o.fields) {
      inputs[f.name] = this.input(f, f.name in draft ? draft[f.name] : row[f.name]);
      inputs[f.name].addEventListener('input', markDirty);
    }
    const disableBox = this.o.disable
      ? h('input', { type: 'checkbox', name: 'disable', checked: 'disable' in draft ? draft.disable : Boolean(row.disable),
        onchange: markDirty })
      : null;
    const handle = handleButton(what);
    const form = h('form', { class: 'list-row-form', style: 'display:contents',
      onsubmit: (e) => { e.preventDefault(); busy(saveButton, () => this.save(row, inputs, disableBox, rowArea)); } },
    this.o.fields.map((f) => this.labelled(f, inputs[f.name])),
    disableBox ? h('label', { class: 'field check' }, disableBox, t('reg.disabled')) : null,
    h('div', { class: 'row-actions' }, saveButton,
      this.o.extras ? this.o.extras(row) : null,
      this.o.deleteUrl ? confirmButton(t('delete'), t('reallyDelete'), () => this.remove(id, rowArea), { class: 'danger' }, what) : null));
    li.append(handle, form, rowArea);
    if (row.disable) li.classList.add('is-disabled');
    if (this.drafts.has(id)) li.classList.add('dirty');
    if (this.o.selectedId !== undefined && this.o.selectedId === id) li.classList.add('selected-row');
    this.reorder.attach(li, id, handle);
    return li;
  }

  // Reads the inputs into a row object; null (with a notice) when a value is
  // missing or not a number.
  collect(inputs, base, area) {
    const out = { ...base };
    for (const f of this.o.fields) {
      const text = inputs[f.name].value;
      if (f.required && text.trim() === '') {
        showNotice(area, t('reg.required', { field: f.label }), 'warning');
        inputs[f.name].focus();
        return null;
      }
      const { value, error } = fieldValue(f, text);
      if (error) {
        showNotice(area, error, 'warning');
        inputs[f.name].focus();
        return null;
      }
      out[f.name] = value;
    }
    return out;
  }

  async add() {
    const body = this.collect(this.addInputs, {}, this.addArea);
    if (!body) return;
    try {
      await post(this.o.createUrl, { [this.o.key]: [body] });
    } catch (error) {
      showNear(this.addArea, error, t('reg.addFailed'), 'add', this.o.key);
      return;
    }
    for (const input of Object.values(this.addInputs)) input.value = '';
    clear(this.addArea);
    showNotice(this.addArea, t('reg.added'));
    await this.load();
  }

  async save(row, inputs, disableBox, rowArea) {
    const id = row[this.o.idField];
    const body = this.collect(inputs, { [this.o.idField]: id }, rowArea);
    if (!body) return;
    if (disableBox) body.disable = disableBox.checked ? 1 : 0;
    try {
      await put(this.o.updateUrl, { [this.o.key]: [body] });
    } catch (error) {
      showNear(rowArea, error, t('reg.saveFailed'), 'save', this.o.key);
      return;
    }
    this.drafts.delete(id);
    showNotice(this.area, t('reg.saved'));
    await this.load();
  }

  async remove(id, rowArea) {
    try {
      await del(this.o.deleteUrl(id));
    } catch (error) {
      showNear(rowArea, error, t('reg.deleteFailed'), 'delete', this.o.key);
      return;
    }
    this.drafts.delete(id);
    showNotice(this.area, t('reg.deleted'));
    await this.load();
  }

  async saveOrder(ids, moved) {
    try {
      await put(this.o.orderUrl, { [this.o.key]: ids });
      showNotice(this.area, t('reg.ordered'));
    } catch (error) {
      showProblem(this.area, error, t('reg.orderFailed'));
    }
    await this.load(moved);
  }
}
