import { createMatter, uploadDone, uploadParts, deleteFile } from '../api/files.js'
import { listRecycle, purgeItem } from '../api/recycle.js'

// The queue's link to the world: the API for records, XHR for the bytes
// (fetch cannot report upload progress).
export const browserTransport = {
  create: (task) => createMatter({ sid: task.sid, dir: task.dir, name: task.name, size: task.size, type: task.type }),

  put: (task, onProgress) => send(task.upURL, task.upHeaders, task.file, onProgress),

  parts: (alias, from, count, options) => uploadParts(alias, { from, count }, options),

  // One part: its byte range of the file, to its own address.
  putPart: (task, part, onProgress) => send(part.url, part.headers, task.file.slice(part.start, part.end), onProgress),

  done: (alias) => uploadDone(alias),

  // A replaced file goes to the bin; a stale draft leaves no trace there.
  async discard(alias, { purge = false, sid = 0, mid = 0 } = {}) {
    const { error } = await deleteFile(alias)
    if (error || !purge || !mid) return
    const { data } = await listRecycle({ sid, limit: 100 })
    const item = data?.list?.find((i) => i.mid === mid)
    if (item) await purgeItem(item.alias)
  },
}

// One PUT of `body` straight to the bucket, with exactly the signed headers.
function send(url, headers, body, onProgress) {
  const xhr = new XMLHttpRequest()
  const promise = new Promise((resolve) => {
    xhr.open('PUT', url)
    for (const [name, values] of Object.entries(headers || {})) {
      xhr.setRequestHeader(name, Array.isArray(values) ? values.join(', ') : String(values))
    }
    xhr.upload.onprogress = (event) => onProgress(event.loaded)
    xhr.onload = () =>
      resolve(xhr.status >= 200 && xhr.status < 300 ? {} : { error: { status: xhr.status, message: bucketMessage(xhr) } })
    xhr.onerror = () => resolve({ error: { status: 0, message: 'network error' } })
    xhr.onabort = () => resolve({ error: { status: -1, message: 'aborted' } })
    xhr.send(body)
  })
  return { promise, abort: () => xhr.abort() }
}

// S3-style services answer an XML document whose <Message> says why.
function bucketMessage(xhr) {
  const match = /<Message>([^<]*)<\/Message>/.exec(xhr.responseText || '')
  return match ? match[1] : `${xhr.status} ${xhr.statusText}`.trim()
}
