// Where each trashed item came from. The bin's records do not carry the
// folder an item was deleted from, so this browser notes it at deletion
// time (by storage and matter id) and the bin shows it when it knows it.
const KEY = 'moku.recycle.origins'
const LIMIT = 2000

function read(store) {
  try {
    const value = JSON.parse(store.getItem(KEY) || '{}')
    return value && typeof value === 'object' ? value : {}
  } catch {
    return {}
  }
}

const entryKey = (sid, mid) => `${sid}:${mid}`

// matters: the records just moved to the bin (they carry sid, id and parent).
export function rememberOrigins(matters, store = globalThis.localStorage) {
  if (!store || !matters.length) return
  const all = read(store)
  for (const m of matters) all[entryKey(m.sid, m.id)] = m.parent || ''
  const keys = Object.keys(all)
  for (const old of keys.slice(0, Math.max(0, keys.length - LIMIT))) delete all[old]
  try {
    store.setItem(KEY, JSON.stringify(all))
  } catch {
    // A full store only costs us the hint.
  }
}

// The folder path ("" for the top level) or null when this browser does not know.
export function originOf(item, store = globalThis.localStorage) {
  if (item.parent) return item.parent
  if (!store) return null
  const known = read(store)[entryKey(item.sid, item.mid)]
  return known === undefined ? null : known
}

export function forgetOrigins(items, store = globalThis.localStorage) {
  if (!store || !items.length) return
  const all = read(store)
  for (const item of items) delete all[entryKey(item.sid, item.mid)]
  store.setItem(KEY, JSON.stringify(all))
}

// "recovery: file parent[docs/old/] not found" → "docs/old/", else null.
export function missingParent(error) {
  const match = /^recovery: file parent\[(.*)\] not found$/.exec(String(error?.message ?? '').trim())
  return match ? match[1] : null
}
