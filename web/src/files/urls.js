import { getFile } from '../api/files.js'

// Download addresses by alias. Each fetch of a file's record counts a visit
// and signs a new address, so one address is reused while it is valid
// (signed ones last 24 hours; we stop a little before).
const LIFETIME_MS = 23 * 3600 * 1000
const cache = new Map() // alias → { url, at } or a pending promise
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

export function fileUrl(alias) {
  const hit = cache.get(alias)
  if (hit?.then) return hit
  if (hit && Date.now() - hit.at < LIFETIME_MS) return Promise.resolve({ url: hit.url })
  const pending = limited(() => getFile(alias)).then(({ data, error }) => {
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

export function forgetUrl(alias) {
  cache.delete(alias)
}
