import { SpeedMeter } from './speed.js'

// The upload queue: each file is created on the server (which answers a
// signed address), PUT straight to the bucket, then confirmed. A few run at
// once; the rest wait. Everything outside the browser is injected (transport,
// store, clock, scheduler), so the queue runs under node's test runner.
//
// transport: create(task) → { data: matter } | { error }
//            put(task, onProgress) → { promise: Promise<{ error? }>, abort() }
//            done(alias) → { data } | { error }
//            discard(alias, { purge }) → removes an older copy (a replaced file
//              to the bin, or a stale draft for good)
// store:     save(record), remove(id), all() → records (IndexedDB in the browser)

export const STATES = {
  waiting: 'waiting',
  creating: 'creating',
  uploading: 'uploading',
  confirming: 'confirming',
  done: 'done',
  failed: 'failed',
  cancelled: 'cancelled',
  interrupted: 'interrupted', // listed from a previous page; its file must be chosen again
}
const ACTIVE = new Set([STATES.creating, STATES.uploading, STATES.confirming])
const FINISHED = new Set([STATES.done, STATES.cancelled])
// A signed upload address lasts an hour; leave a margin for the transfer.
const URL_LIFETIME_MS = 3600 * 1000
const URL_MARGIN_MS = 5 * 60 * 1000

let nextId = 1
const newId = () => `${Date.now().toString(36)}-${(nextId++).toString(36)}`

export class UploadQueue {
  constructor({ transport, store = null, concurrency = 4, now = () => Date.now(), schedule = (fn) => setTimeout(fn, 0) }) {
    this.transport = transport
    this.store = store
    this.concurrency = concurrency
    this.now = now
    this.schedule = schedule
    this.tasks = []
    this.listeners = new Set()
    this.pending = false
    this.speed = new SpeedMeter()
    this.controls = new Map() // task id → { abort }
    this.finishedListeners = new Set()
  }

  subscribe(listener) {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  // Called with each task as it is confirmed (to refresh listings and quota).
  onFinished(listener) {
    this.finishedListeners.add(listener)
    return () => this.finishedListeners.delete(listener)
  }

  // Many progress events become one notification per scheduled frame.
  changed() {
    if (this.pending) return
    this.pending = true
    this.schedule(() => {
      this.pending = false
      for (const listener of this.listeners) listener(this)
    })
  }

  // specs: { sid, dir, name, size, type, file, replaces? }
  add(specs) {
    const tasks = specs.map((spec) => ({
      id: newId(),
      sid: spec.sid,
      dir: spec.dir || '',
      name: spec.name,
      size: spec.size ?? spec.file?.size ?? 0,
      type: spec.type || spec.file?.type || '',
      file: spec.file || null,
      replaces: spec.replaces || '',
      state: STATES.waiting,
      loaded: 0,
      alias: '',
      mid: 0,
      upURL: '',
      upHeaders: {},
      urlAt: 0,
      error: null,
    }))
    this.tasks.push(...tasks)
    for (const task of tasks) this.persist(task)
    this.changed()
    this.pump()
    return tasks
  }

  // Records left by an earlier page: listed as interrupted, to retry.
  async restore() {
    if (!this.store) return []
    const records = await this.store.all()
    const restored = records
      .filter((r) => !FINISHED.has(r.state) && !this.tasks.some((t) => t.id === r.id))
      .map((r) => ({ ...r, file: null, loaded: 0, state: STATES.interrupted, error: r.error || null }))
    this.tasks.push(...restored)
    for (const task of restored) this.persist(task)
    this.changed()
    return restored
  }

  get running() {
    return this.tasks.filter((t) => ACTIVE.has(t.state)).length
  }

  pump() {
    while (this.running < this.concurrency) {
      const task = this.tasks.find((t) => t.state === STATES.waiting)
      if (!task) return
      this.start(task)
    }
  }

  async start(task) {
    const attempt = (task.attempt = (task.attempt || 0) + 1)
    const stale = () => task.attempt !== attempt || task.state === STATES.cancelled
    task.error = null
    if (!this.urlUsable(task)) {
      this.setState(task, STATES.creating)
      // A replaced file goes to the bin, and this file's own draft whose
      // address expired is dropped, so the new record gets the name.
      if (task.replaces || task.alias) {
        await this.transport.discard(task.replaces || task.alias, { purge: !task.replaces, sid: task.sid, mid: task.mid })
        task.replaces = ''
        task.alias = ''
        if (stale()) return
      }
      const created = await this.transport.create(task)
      if (stale()) return
      if (created.error) return this.fail(task, created.error, 'create')
      task.alias = created.data.alias
      task.mid = created.data.id
      task.name = created.data.name || task.name
      task.upURL = created.data.uploader?.upURL || ''
      task.upHeaders = created.data.uploader?.upHeaders || {}
      task.urlAt = this.now()
    }
    this.setState(task, STATES.uploading)
    task.loaded = 0
    const control = this.transport.put(task, (loaded) => {
      task.loaded = Math.min(loaded, task.size)
      this.speed.sample(this.loadedBytes(), this.now())
      this.changed()
    })
    this.controls.set(task.id, control)
    const sent = await control.promise
    this.controls.delete(task.id)
    if (stale()) return
    if (sent.error) return this.fail(task, sent.error, 'put')
    task.loaded = task.size
    this.setState(task, STATES.confirming)
    const confirmed = await this.transport.done(task.alias)
    if (stale()) return
    if (confirmed.error) return this.fail(task, confirmed.error, 'done')
    this.setState(task, STATES.done)
    for (const listener of this.finishedListeners) listener(task)
    this.pump()
  }

  urlUsable(task) {
    return !!task.upURL && this.now() - task.urlAt < URL_LIFETIME_MS - URL_MARGIN_MS
  }

  fail(task, error, step) {
    task.error = { ...error, step }
    this.setState(task, STATES.failed)
    this.pump()
  }

  setState(task, state) {
    task.state = state
    this.persist(task)
    this.changed()
  }

  cancel(id) {
    const task = this.find(id)
    if (!task || FINISHED.has(task.state)) return
    this.controls.get(id)?.abort()
    this.controls.delete(id)
    task.loaded = 0
    this.setState(task, STATES.cancelled)
    this.pump()
  }

  cancelAll() {
    for (const task of this.tasks) if (!FINISHED.has(task.state)) this.cancel(task.id)
  }

  // file: the same file chosen again, for a task restored without one.
  retry(id, file = null) {
    const task = this.find(id)
    if (!task || ![STATES.failed, STATES.cancelled, STATES.interrupted].includes(task.state)) return false
    if (file) task.file = file
    if (!task.file) return false
    task.loaded = 0
    this.setState(task, STATES.waiting)
    this.pump()
    return true
  }

  retryFailed() {
    for (const task of this.tasks) if (task.state === STATES.failed) this.retry(task.id)
  }

  clearFinished() {
    const gone = this.tasks.filter((t) => FINISHED.has(t.state) || t.state === STATES.interrupted)
    this.tasks = this.tasks.filter((t) => !gone.includes(t))
    for (const task of gone) this.store?.remove(task.id)
    this.changed()
  }

  find(id) {
    return this.tasks.find((t) => t.id === id)
  }

  loadedBytes() {
    return this.tasks.reduce((sum, t) => sum + (t.state === STATES.cancelled ? 0 : t.loaded), 0)
  }

  // Totals for the panel: bytes over tasks that are not cancelled.
  summary() {
    const counted = this.tasks.filter((t) => t.state !== STATES.cancelled && t.state !== STATES.interrupted)
    const total = counted.reduce((sum, t) => sum + t.size, 0)
    const loaded = counted.reduce((sum, t) => sum + t.loaded, 0)
    const count = (state) => this.tasks.filter((t) => t.state === state).length
    const active = this.tasks.filter((t) => ACTIVE.has(t.state) || t.state === STATES.waiting).length
    return {
      total,
      loaded,
      active,
      done: count(STATES.done),
      failed: count(STATES.failed),
      interrupted: count(STATES.interrupted),
      speed: active ? this.speed.bytesPerSecond : 0,
      secondsLeft: active ? this.speed.secondsLeft(total - loaded) : 0,
    }
  }

  persist(task) {
    if (!this.store) return
    if (FINISHED.has(task.state)) {
      this.store.remove(task.id)
      return
    }
    const { file, attempt, ...record } = task
    this.store.save({ ...record, loaded: 0 })
  }
}
