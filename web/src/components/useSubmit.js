import { ref } from 'vue'

// One form's submission. `busy` while it runs; a refusal stays in `error`
// for the ErrorAlert beside the form. submit(call, done) awaits call() (an
// API answer, { data } or { error }) and then done(data) on success; it
// answers whether it succeeded. refuse(key) shows a check of our own,
// named by its translation key.
export function useSubmit() {
  const busy = ref(false)
  const error = ref(null)

  async function submit(call, done) {
    error.value = null
    busy.value = true
    try {
      const result = await call()
      if (result?.error) {
        error.value = result.error
        return false
      }
      await done?.(result?.data)
      return true
    } finally {
      busy.value = false
    }
  }

  const refuse = (key) => {
    error.value = { status: 400, message: '', key }
    return false
  }

  return { busy, error, submit, refuse }
}
