import { getFile } from '../api/files.js'

// Download addresses by alias. Each fetch of a file's record counts a visit
// and signs a new address, so one address is reused while it is valid
// (signed ones last 24 hours; we stop a little before).
const LIFETIME_MS = 23 * 3600 * 1000
let running = 0
const waiting = []

async function limited(work) {
  if (running >= 4) await new Promise((resolve) => waiting.push(resolve))
  running += 1
  try {
    return await work()
  } finally {
    running -= 1
    waiting.shift()?.()
  }
}

// fetchRecord(alias) → { data } or { error }, data carrying `url`. Returns
// (alias) → Promise of { url } or { error }, asking once per address lifetime.
export function urlCache(fetchRecord) {
  const cache = new Map() // alias → { url, at } or a pending promise
  function urlOf(alias) {
    const hit = cache.get(alias)
    if (hit?.then) return hit
    if (hit && Date.now() - hit.at < LIFETIME_MS) return Promise.resolve({ url: hit.url })
    const pending = limited(() => fetchRecord(alias)).then(({ data, error }) => {
      if (error || !data?.url) {
        cache.delete(alias)
        return { error: error || { status: 0, message: '' } }
      }
      cache.set(alias, { url: data.url, at: Date.now() })
      return { url: data.url }
    })
    cache.set(alias, pending)
    return pending
  }
  urlOf.forget = (alias) => cache.delete(alias)
  return urlOf
}

// The signed-in owner's own files.
export const fileUrl = urlCache(getFile)

export function forgetUrl(alias) {
  fileUrl.forget(alias)
}
