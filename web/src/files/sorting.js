import { isFolder } from './paths.js'

// Sorting happens in the browser; folders always stay before files. With no
// key the server's order (folders first, newest first) is kept.
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

const KEYS = {
  name: (a, b) => collator.compare(a.name, b.name),
  size: (a, b) => (a.size || 0) - (b.size || 0),
  type: (a, b) => collator.compare(a.type || '', b.type || '') || collator.compare(a.name, b.name),
  date: (a, b) => Date.parse(a.updated || a.created) - Date.parse(b.updated || b.created),
}

export const SORT_KEYS = Object.keys(KEYS)

export function sortMatters(list, key, order = 'asc') {
  const compare = KEYS[key]
  const byKind = (a, b) => Number(isFolder(b)) - Number(isFolder(a))
  if (!compare) return [...list].sort(byKind)
  const sign = order === 'desc' ? -1 : 1
  return [...list].sort((a, b) => byKind(a, b) || sign * compare(a, b))
}

// Clicking a column: ascending, then descending, then the server's order.
export function nextSort({ key, order }, clicked) {
  if (key !== clicked) return { key: clicked, order: 'asc' }
  if (order === 'asc') return { key, order: 'desc' }
  return { key: '', order: 'asc' }
}
