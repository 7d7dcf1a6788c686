// Which rows of a list are selected, by the rules of desktop file managers:
// click selects one, Ctrl/Cmd toggles, Shift extends from the anchor.
// Rows are named by a stable key (the matter's alias), so re-sorting or a
// page arriving in the background keeps the selection.
export class Selection {
  constructor() {
    this.keys = new Set()
    this.anchor = null // key where a Shift range starts
    this.focus = null // key of the row the keyboard is on
  }

  has(key) {
    return this.keys.has(key)
  }

  get size() {
    return this.keys.size
  }

  clear() {
    this.keys.clear()
    this.anchor = null
  }

  // order: the keys as displayed now.
  click(key, order, { ctrl = false, shift = false } = {}) {
    if (shift && this.anchor !== null && order.includes(this.anchor)) {
      const range = rangeOf(order, this.anchor, key)
      if (!ctrl) this.keys.clear()
      for (const k of range) this.keys.add(k)
    } else if (ctrl) {
      if (this.keys.has(key)) this.keys.delete(key)
      else this.keys.add(key)
      this.anchor = key
    } else {
      this.keys = new Set([key])
      this.anchor = key
    }
    this.focus = key
  }

  selectAll(order) {
    this.keys = new Set(order)
  }

  // Arrow keys: move focus by delta rows; with shift extend, else select it.
  move(order, delta, { shift = false, ctrl = false } = {}) {
    if (!order.length) return null
    const at = order.indexOf(this.focus)
    const next = at < 0 ? (delta > 0 ? 0 : order.length - 1) : clamp(at + delta, 0, order.length - 1)
    const key = order[next]
    if (ctrl) this.focus = key
    else this.click(key, order, { shift })
    return key
  }

  // Drop keys no longer listed (after a delete or a move).
  keep(order) {
    const present = new Set(order)
    for (const k of [...this.keys]) if (!present.has(k)) this.keys.delete(k)
    if (!present.has(this.anchor)) this.anchor = null
    if (!present.has(this.focus)) this.focus = null
  }

  selected(order) {
    return order.filter((k) => this.keys.has(k))
  }
}

function rangeOf(order, a, b) {
  const i = order.indexOf(a)
  const j = order.indexOf(b)
  return order.slice(Math.min(i, j), Math.max(i, j) + 1)
}

function clamp(value, low, high) {
  return Math.max(low, Math.min(high, value))
}
