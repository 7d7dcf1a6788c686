import { onMounted, ref } from 'vue'
import { getOption, setOption } from '../../api/system.js'
import { useSubmit } from '../../components/useSubmit.js'
import { mergeOption } from './options.js'

// A site option edited as a form. Loading copies the stored members the
// form has into it (true/false members stay booleans, the rest text);
// save(changes) writes them over the stored object, keeping what the form
// does not show, and answers the object saved, or null on a refusal.
// optional: text members left out when empty.
export function useOptionForm(name, form, { optional = [] } = {}) {
  const loading = ref(true)
  const loadError = ref(null)
  const saved = ref(false)
  const { busy, error, submit } = useSubmit()
  let stored = {}

  async function load() {
    loading.value = true
    loadError.value = null
    const result = await getOption(name)
    loading.value = false
    if (result.error) {
      loadError.value = result.error
      return
    }
    stored = result.data || {}
    for (const key of Object.keys(form)) {
      if (stored[key] === undefined) continue
      form[key] = typeof form[key] === 'boolean' ? stored[key] === true : String(stored[key])
    }
  }

  async function save(changes) {
    saved.value = false
    const value = mergeOption(stored, changes, optional)
    const ok = await submit(() => setOption(name, value), () => {
      stored = value
      saved.value = true
    })
    return ok ? value : null
  }

  onMounted(load)
  return { loading, loadError, error, busy, saved, load, save }
}
