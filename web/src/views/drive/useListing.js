import { ref, shallowRef, triggerRef } from 'vue'
import { listFiles } from '../../api/files.js'

const PAGE = 500

// One folder's listing: the first page shows at once, the rest arrive in
// the background and are appended, so rows already on screen stay put. A
// folder is read by its keyset cursor (each page after the last row read);
// a search, by offset.
export function useListing() {
  const items = shallowRef([])
  const total = ref(0)
  const loading = ref(false)
  const complete = ref(false)
  const error = ref(null)
  let generation = 0
  let controller = null

  async function load({ sid, dir, kw = '' }) {
    const mine = ++generation
    controller?.abort()
    controller = new AbortController()
    const signal = controller.signal
    loading.value = true
    complete.value = false
    error.value = null
    items.value = []
    total.value = 0
    for (let offset = 0; ; offset += PAGE) {
      const cursor = kw ? { offset } : { after: items.value.at(-1)?.id }
      const result = await listFiles({ sid, dir, kw, limit: PAGE, ...cursor }, { signal })
      if (mine !== generation) return
      if (result.error) {
        error.value = result.error
        break
      }
      const list = result.data?.list || []
      total.value = result.data?.total ?? list.length
      items.value = offset === 0 ? list : items.value.concat(list)
      loading.value = false
      if (list.length < PAGE || items.value.length >= total.value) break
    }
    loading.value = false
    complete.value = true
  }

  // Local changes after an action, without reloading the folder.
  function remove(aliases) {
    const gone = new Set(aliases)
    items.value = items.value.filter((m) => !gone.has(m.alias))
    total.value = Math.max(0, total.value - gone.size)
  }

  function update(alias, changes) {
    const item = items.value.find((m) => m.alias === alias)
    if (item) Object.assign(item, changes)
    triggerRef(items)
  }

  return { items, total, loading, complete, error, load, remove, update }
}

// Every name in a folder (for upload planning): null when it does not exist.
export async function folderNames(sid, dir) {
  const names = new Map()
  for (let after; ; ) {
    const { data, error } = await listFiles({ sid, dir, after, limit: PAGE })
    if (error) return after === undefined && dir ? null : names
    const list = data.list || []
    for (const m of list) names.set(m.name, m)
    if (list.length < PAGE) return names
    after = list.at(-1).id
  }
}
