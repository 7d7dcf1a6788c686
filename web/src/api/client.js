// The one door to the server's API. Every answer is an envelope
// {code, msg, data}; callers get { data } on success or { error } with the
// server's own message, never a thrown exception for an API refusal.

const hooks = {
  unauthorized: () => {},
  uninstalled: () => {},
}

// The router installs these: a 401 goes to sign-in with the way back, a 520
// to the installation wizard.
export function setApiHooks(next) {
  Object.assign(hooks, next)
}

export function queryString(query) {
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query || {})) {
    if (value !== undefined && value !== null && value !== '') params.append(key, String(value))
  }
  const text = params.toString()
  return text ? `?${text}` : ''
}

export function apiError(status, message) {
  return { status, message: message || '' }
}

async function readEnvelope(response) {
  const text = await response.text()
  if (!text) return { code: response.status, msg: '' }
  try {
    return JSON.parse(text)
  } catch {
    return { code: response.status, msg: text.trim() }
  }
}

/**
 * request('GET', '/matters', { query: { sid: 1 } }) → { data } or { error }.
 * Options: query, body (sent as JSON), headers (added to the request's),
 * signal, quiet (no redirect on 401/520).
 */
export async function request(method, path, options = {}) {
  const { query, body, headers, signal, quiet } = options
  const init = { method, credentials: 'same-origin', signal, headers: { ...headers, Accept: 'application/json' } }
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  let response
  try {
    response = await fetch(`/api${path}${queryString(query)}`, init)
  } catch (cause) {
    if (cause?.name === 'AbortError') return { error: apiError(-1, 'aborted'), aborted: true }
    return { error: apiError(0, 'network error') }
  }
  const envelope = await readEnvelope(response)
  if (response.ok && (envelope.code === 0 || envelope.code === undefined)) {
    return { data: envelope.data }
  }
  const error = apiError(response.status, envelope.msg)
  if (!quiet && response.status === 401) hooks.unauthorized(error)
  if (!quiet && response.status === 520) hooks.uninstalled(error)
  return { error }
}

export const api = {
  get: (path, query, options) => request('GET', path, { ...options, query }),
  post: (path, body, options) => request('POST', path, { ...options, body }),
  put: (path, body, options) => request('PUT', path, { ...options, body }),
  patch: (path, body, options) => request('PATCH', path, { ...options, body }),
  delete: (path, query, options) => request('DELETE', path, { ...options, query }),
}

export const enc = encodeURIComponent

// Every page of a listing: page({ offset, limit }) is called until the list
// ends. → { list } or, when a page is refused, { error, list } with the rows
// read before it.
export async function readAll(page, size = 500) {
  const list = []
  for (let offset = 0; ; offset += size) {
    const result = await page({ offset, limit: size })
    if (result.error) return { error: result.error, list }
    const rows = result.data?.list || []
    list.push(...rows)
    if (rows.length < size || list.length >= (result.data?.total ?? 0)) return { list }
  }
}

// Every page of a folder's listing by its keyset cursor: page({ after, limit })
// is called with the id of the last row read (none at first) until the list
// ends, so no page makes the server step over the rows before it.
// → as readAll.
export async function readAfter(page, size = 500) {
  const list = []
  for (;;) {
    const result = await page({ after: list.at(-1)?.id, limit: size })
    if (result.error) return { error: result.error, list }
    const rows = result.data?.list || []
    list.push(...rows)
    if (rows.length < size || list.length >= (result.data?.total ?? 0)) return { list }
  }
}
