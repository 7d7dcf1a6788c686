// The real moku binary in a scratch directory on a free loopback port, and
// a small client of its REST API for setting the stage around the browser.
import { spawn } from 'node:child_process'
import { mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..')
export const MOKU_BIN = process.env.MOKU_BIN || path.join(ROOT, 'build/src/moku')
export const ADMIN = { email: 'admin@moku.test', password: 'admin-password' }
// Fixed signing secrets, as an installation leaves them, so the server
// starts quietly and sessions survive a restart.
const SECRETS = { 'SECRET.SESSION': 'a1'.repeat(64), 'SECRET.SHARE': 'b2'.repeat(64) }

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// Polls until check() answers truthy; fails with `what` after timeoutMs.
export async function waitFor(check, what, timeoutMs = 15000, intervalMs = 100) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await check().catch(() => null)
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, intervalMs))
  }
}

// The settings a test peer run by scripts/services wrote (KEY=value lines).
export function peerEnv(name) {
  const file = path.join(ROOT, '.services', name, 'env')
  let text
  try {
    text = readFileSync(file, 'utf8')
  } catch {
    throw new Error(`the ${name} test peer is not running (scripts/services start)`)
  }
  return Object.fromEntries(
    text.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  )
}

// Starts `moku server` in a fresh directory; stop() ends it and removes it.
// settings: environment entries for the server, e.g. { 'UPLOAD.PART_SIZE': '5242880' }.
export async function startMoku({ settings = {} } = {}) {
  const workdir = mkdtempSync(path.join(tmpdir(), 'moku-e2e-'))
  const port = await freePort()
  const env = { ...process.env, ...SECRETS, ...settings }
  for (const key of ['PORT', 'DEBUG', 'INSTALLED']) delete env[key]
  const log = openSync(path.join(workdir, 'moku.log'), 'a')
  const proc = spawn(MOKU_BIN, ['server', '--port', String(port)], { cwd: workdir, env, stdio: ['ignore', log, log] })
  let exited = null
  proc.on('exit', (code, signal) => (exited = { code, signal }))
  const url = `http://127.0.0.1:${port}`
  await waitFor(async () => {
    if (exited) throw new Error(`moku exited early (${JSON.stringify(exited)}):\n${readLog(workdir)}`)
    return (await fetch(`${url}/api/system/options/core.site`)).status > 0
  }, `moku to listen on ${port}`).catch((error) => {
    proc.kill('SIGKILL')
    throw new Error(`${error.message}\n${readLog(workdir)}`)
  })
  return {
    url,
    workdir,
    log: () => readLog(workdir),
    // The installation code an uninstalled server prints at start.
    setupCode: () =>
      waitFor(async () => readFileSync(path.join(workdir, 'moku.log'), 'utf8').match(/^installation code: (\S+)$/m)?.[1], 'the installation code'),
    async stop() {
      if (!exited) {
        proc.kill('SIGTERM')
        await waitFor(async () => exited, 'moku to stop', 15000).catch(() => proc.kill('SIGKILL'))
      }
      rmSync(workdir, { recursive: true, force: true })
    },
  }
}

function readLog(workdir) {
  try {
    return readFileSync(path.join(workdir, 'moku.log'), 'utf8').slice(-4000)
  } catch {
    return ''
  }
}

// One caller of the API: anonymous, with a session token, or a bearer token.
export class Api {
  constructor(url, token = '') {
    this.url = url
    this.token = token
  }

  async call(method, route, { body, headers = {} } = {}) {
    const init = { method, headers: { ...headers } }
    if (this.token) init.headers['X-Token'] = this.token
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body)
    }
    const answer = await fetch(`${this.url}/api${route}`, init)
    return { status: answer.status, body: await answer.json().catch(() => null) }
  }

  // The data of a successful answer; throws with the envelope otherwise.
  async ok(method, route, options) {
    const { status, body } = await this.call(method, route, options)
    if (status !== 200 || body?.code !== 0) throw new Error(`${method} ${route}: ${status} ${JSON.stringify(body)}`)
    return body.data
  }

  async signIn(email, password) {
    return new Api(this.url, await new Api(this.url).ok('POST', '/tokens', { body: { email, password } }))
  }
}

// Installs a fresh server on SQLite; answers the administrator's client.
export async function installSite(moku) {
  const anonymous = new Api(moku.url)
  const headers = { 'X-Setup-Code': await moku.setupCode() }
  await anonymous.ok('PUT', '/system/database', { body: { driver: 'sqlite3', dsn: 'moku.db' }, headers })
  await anonymous.ok('PUT', '/system/account', { body: ADMIN, headers })
  return anonymous.signIn(ADMIN.email, ADMIN.password)
}

// The S3 peer's bucket as a drive storage. MinIO signs as S3 does but leaves
// the shared bucket's CORS (already set by the peer) alone.
export function s3StorageBody(name) {
  const s3 = peerEnv('s3')
  return {
    mode: 1, name, provider: 'MINIO', bucket: s3.S3_BUCKET, endpoint: s3.S3_ENDPOINT, region: s3.S3_REGION,
    access_key: s3.S3_ACCESS_KEY, secret_key: s3.S3_SECRET_KEY, path_style: 1, status: 1,
  }
}

export async function addStorage(admin, name) {
  await admin.ok('POST', '/storages', { body: s3StorageBody(name) })
  const { list } = await admin.ok('GET', '/storages?limit=100')
  return list.find((s) => s.name === name).id
}

// Uploads bytes as a file the way a browser does: create, PUT, confirm.
export async function uploadFile(api, { sid, dir = '', name, bytes, type = 'application/octet-stream' }) {
  const matter = await api.ok('POST', '/matters', { body: { sid, dir, name, type, size: bytes.length } })
  const headers = Object.fromEntries(
    Object.entries(matter.uploader.upHeaders || {}).map(([k, v]) => [k, Array.isArray(v) ? v.join(', ') : String(v)]),
  )
  const put = await fetch(matter.uploader.upURL, { method: 'PUT', headers, body: bytes })
  if (!put.ok) throw new Error(`PUT ${name}: ${put.status} ${await put.text()}`)
  await api.ok('PATCH', `/matters/${matter.alias}/done`)
  return matter
}

// The bytes of a file as its download address serves them.
export async function downloadBytes(api, alias) {
  const { url } = await api.ok('GET', `/matters/${alias}`)
  const answer = await fetch(new URL(url, api.url))
  if (!answer.ok) throw new Error(`download ${alias}: ${answer.status}`)
  return Buffer.from(await answer.arrayBuffer())
}
