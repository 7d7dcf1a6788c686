import { ref, shallowRef, triggerRef } from 'vue'
import { listFiles } from '../../api/files.js'

const PAGE = 500

// One folder's listing: the first page shows at once, the rest arrive in
// the background and are appended, so rows already on screen stay put.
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
      const result = await listFiles({ sid, dir, kw, offset, limit: PAGE }, { signal })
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
  for (let offset = 0; ; offset += PAGE) {
    const { data, error } = await listFiles({ sid, dir, offset, limit: PAGE })
    if (error) return offset === 0 && dir ? null : names
    for (const m of data.list || []) names.set(m.name, m)
    if ((data.list || []).length < PAGE) return names
  }
}
