import { ref } from 'vue'
import { searchPublic, getPublicFile } from '../../api/files.js'
import { urlCache } from '../../files/urls.js'

const PAGE = 200

// Public files by query ({ uid, dir, kw }), a page at a time.
export function usePublicFiles() {
  const items = ref([])
  const total = ref(0)
  const loading = ref(false)
  const more = ref(false)
  const error = ref(null)
  let query = {}
  let generation = 0

  async function fetchPage(offset) {
    const mine = ++generation
    loading.value = true
    error.value = null
    const result = await searchPublic({ ...query, offset, limit: PAGE })
    if (mine !== generation) return
    loading.value = false
    if (result.error) {
      error.value = result.error
      return
    }
    const list = result.data?.list || []
    items.value = offset ? items.value.concat(list) : list
    total.value = result.data?.total ?? items.value.length
    more.value = list.length === PAGE && items.value.length < total.value
  }

  function load(next) {
    query = next
    items.value = []
    return fetchPage(0)
  }

  return { items, total, loading, more, error, load, loadMore: () => fetchPage(items.value.length), reload: () => fetchPage(0) }
}

// Where a public file's bytes are, for previews and downloads.
export const publicUrl = urlCache(getPublicFile)
