import { ref } from 'vue'

// A list a page reads whole from the API with fetch() → { data: { list } }
// or { error }. The skeleton shows only while there is nothing to show, so
// a reload keeps the rows in place.
export function useList(fetch) {
  const items = ref([])
  const loading = ref(true)
  const error = ref(null)

  async function load() {
    loading.value = !items.value.length
    error.value = null
    const result = await fetch()
    loading.value = false
    if (result.error) error.value = result.error
    else items.value = result.data?.list || []
  }

  return { items, loading, error, load }
}
