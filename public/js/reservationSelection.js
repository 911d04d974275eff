// Choosing a range on the reservation grid to book it: dragging with a
// mouse or pen, a tap on a touch screen, or the arrow keys (Shift widens the
// choice). Its methods are the reservation view's (this is the view).
import { addDays, addMinutes, ymd } from './dates.js';
import { OFFICE_HOURS } from './reservationGrid.js';

export const selectionMethods = {
  // Arrow keys move between cells, Shift with an arrow widens the choice,
  // Enter or Space books the chosen cells, Escape drops the choice.
  gridKey(e) {
    const cell = e.target.closest('.tl-cell');
    if (!cell || e.target !== cell) return;
    const g = this.geometry;
    const at = { row: Number(cell.dataset.row), slot: Number(cell.dataset.slot) };
    const moves = {
      ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0],
      Home: [0, -at.slot], End: [0, g.slots - 1 - at.slot],
    };
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const sel = this.keySelection && this.keySelection.moved ? this.keySelection : { from: at, to: at, moved: false };
      this.keySelection = null;
      this.paintSelection();
      this.finishSelection(sel);
      return;
    }
    if (e.key === 'Escape' && this.keySelection) {
      this.keySelection = null;
      this.paintSelection();
      return;
    }
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    const to = {
      row: Math.max(0, Math.min(this.cells.length - 1, at.row + move[0])),
      slot: Math.max(0, Math.min(g.slots - 1, at.slot + move[1])),
    };
    if (e.shiftKey) {
      if (!this.keySelection) this.keySelection = { from: at, to: at, moved: false };
      this.keySelection.to = to;
      this.keySelection.moved = true;
    } else this.keySelection = null;
    this.paintSelection();
    const next = this.cells[to.row][to.slot];
    cell.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  },

  selectStart(e) {
    const cell = e.target.closest('.tl-cell');
    if (!cell || e.button !== 0 || e.target.closest('.tl-bar')) return;
    const at = { row: Number(cell.dataset.row), slot: Number(cell.dataset.slot) };
    this.selection = { from: at, to: at, touch: e.pointerType === 'touch', moved: false };
    if (this.selection.touch) {
      // A touch scrolls the grid; a tap without movement books its cell.
      const end = (ev) => {
        window.removeEventListener('pointerup', end);
        const target = document.elementFromPoint(ev.clientX, ev.clientY);
        const sel = this.selection;
        this.selection = null;
        if (target && target.closest('.tl-cell') === cell && sel) this.finishSelection(sel);
      };
      window.addEventListener('pointerup', end);
      return;
    }
    e.preventDefault();
    this.paintSelection();
    const move = (ev) => {
      const target = document.elementFromPoint(ev.clientX, ev.clientY);
      const over = target && target.closest('.tl-cell');
      if (!over || !this.selection) return;
      const to = { row: Number(over.dataset.row), slot: Number(over.dataset.slot) };
      if (to.row !== this.selection.to.row || to.slot !== this.selection.to.slot) {
        this.selection.to = to;
        this.selection.moved = true;
        this.paintSelection();
      }
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const sel = this.selection;
      this.selection = null;
      this.paintSelection();
      if (sel) this.finishSelection(sel);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  },

  paintSelection() {
    const sel = this.selection || this.keySelection;
    const rows = sel ? [Math.min(sel.from.row, sel.to.row), Math.max(sel.from.row, sel.to.row)] : [1, 0];
    const slots = sel ? [Math.min(sel.from.slot, sel.to.slot), Math.max(sel.from.slot, sel.to.slot)] : [1, 0];
    this.cells.forEach((cells, r) => cells.forEach((cell, s) => {
      cell.classList.toggle('selected', r >= rows[0] && r <= rows[1] && s >= slots[0] && s <= slots[1]);
    }));
  },

  finishSelection(sel) {
    const g = this.geometry;
    const rows = [Math.min(sel.from.row, sel.to.row), Math.max(sel.from.row, sel.to.row)];
    const slots = [Math.min(sel.from.slot, sel.to.slot), Math.max(sel.from.slot, sel.to.slot)];
    const itemIds = this.items.slice(rows[0], rows[1] + 1).map((i) => i.item_id);
    if (slots[0] === slots[1] && (this.mode === 'week' || !sel.moved)) {
      // One cell: an hour, from the cell's start (the next whole hour today
      // in the week view, else 09:00).
      let from = this.slotRange(slots[0])[0];
      if (this.mode === 'week') {
        const now = new Date();
        from = ymd(from) === ymd(now) ? new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours() + 1)
          : addMinutes(from, OFFICE_HOURS[0] * 60);
      }
      this.openBooking(itemIds, from, addMinutes(from, 60));
      return;
    }
    if (this.mode === 'week') {
      this.openBooking(itemIds, addMinutes(addDays(g.start, slots[0]), OFFICE_HOURS[0] * 60),
        addMinutes(addDays(g.start, slots[1]), OFFICE_HOURS[1] * 60));
      return;
    }
    const slotStart = (s) => addMinutes(addDays(g.start, Math.floor(s / g.slotsPerDay)), (s % g.slotsPerDay) * g.slotMinutes);
    this.openBooking(itemIds, slotStart(slots[0]), slotStart(slots[1] + 1));
  },
};
