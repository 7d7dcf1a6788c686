import { SpeedMeter } from './speed.js'
import { PartRun, partRange } from './parts.js'

// The upload queue: each file is created on the server, which answers either
// one signed address (the file goes in one PUT) or an upload id (the file goes
// in parts, each to its own signed address asked for in batches). Bytes go
// straight to the bucket; then the file is confirmed. A bounded number of
// transfers run at once, single files and parts alike; the rest wait.
// Everything outside the browser is injected (transport, store, clock,
// scheduler, timer), so the queue runs under node's test runner.
//
// transport: create(task) → { data: matter } | { error }
//            put(task, onProgress) → { promise: Promise<{ error? }>, abort() }
//            parts(alias, from, count, { quiet }) → { data: { parts: [{ number,
//              url, headers }], uploaded: [numbers] } } | { error }
//            putPart(task, { number, url, headers, start, end }, onProgress)
//              → as put, for bytes [start, end) of the file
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
  paused: 'paused',
  interrupted: 'interrupted', // listed from a previous page; its file must be chosen again
}
const ACTIVE = new Set([STATES.creating, STATES.uploading, STATES.confirming])
const FINISHED = new Set([STATES.done, STATES.cancelled])
// A signed upload address lasts an hour; leave a margin for the transfer.
const URL_LIFETIME_MS = 3600 * 1000
const URL_MARGIN_MS = 5 * 60 * 1000
// A part that fails is sent again this many times, each after a longer pause.
const PART_RETRIES = 3
const partBackoff = (tries) => 500 * 2 ** tries
// The server answers these when a file is gone or no longer an unfinished
// upload in parts: its record has nothing left to resume.
const NOTHING_TO_RESUME = new Set([400, 404])

let nextId = 1
const newId = () => `${Date.now().toString(36)}-${(nextId++).toString(36)}`

export class UploadQueue {
  // partBatch: part addresses asked for in one request.
  // wait(ms): a promise that settles after ms (the backoff of a failed part).
  constructor({
    transport,
    store = null,
    concurrency = 4,
    partBatch = 20,
    now = () => Date.now(),
    schedule = (fn) => setTimeout(fn, 0),
    wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  }) {
    this.transport = transport
    this.store = store
    this.concurrency = concurrency
    this.partBatch = partBatch
    this.now = now
    this.schedule = schedule
    this.wait = wait
    this.tasks = []
    this.listeners = new Set()
    this.pending = false
    this.speed = new SpeedMeter()
    this.controls = new Map() // task id → { abort } of a single PUT
    this.runs = new Map() // task id → PartRun of a file being sent in parts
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
      // What identifies the file when it is chosen again after a reload.
      fileName: spec.file?.name ?? spec.name,
      lastModified: spec.file?.lastModified ?? 0,
      replaces: spec.replaces || '',
      state: STATES.waiting,
      loaded: 0,
      alias: '',
      mid: 0,
      upURL: '',
      upHeaders: {},
      urlAt: 0,
      uploadId: '', // set when the server has the file sent in parts
      partSize: 0,
      parts: 0,
      partsDone: 0,
      error: null,
    }))
    this.tasks.push(...tasks)
    for (const task of tasks) this.persist(task)
    this.changed()
    this.pump()
    return tasks
  }

  // Records left by an earlier page: listed as interrupted, to resume once
  // the file is chosen again. A file sent in parts that the server no longer
  // holds unfinished (deleted, or confirmed after all) is forgotten.
  async restore() {
    if (!this.store) return []
    const records = (await this.store.all()).filter((r) => !FINISHED.has(r.state) && !this.find(r.id))
    const checks = await Promise.all(records.map((r) => (r.uploadId ? this.transport.parts(r.alias, 1, 1, { quiet: true }) : {})))
    const restored = []
    records.forEach((record, i) => {
      if (NOTHING_TO_RESUME.has(checks[i].error?.status)) return this.store.remove(record.id)
      restored.push({ ...record, file: null, loaded: 0, partsDone: 0, state: STATES.interrupted, error: record.error || null })
    })
    this.tasks.push(...restored)
    for (const task of restored) this.persist(task)
    this.changed()
    return restored
  }

  // Transfers under way: a single file counts one from its creation to its
  // confirmation; a file in parts counts each part on its way, and one while
  // it is created or confirmed.
  get running() {
    let count = 0
    for (const task of this.tasks) {
      const run = this.runs.get(task.id)
      if (run) count += run.inflight.size
      else if (ACTIVE.has(task.state)) count += 1
    }
    return count
  }

  // Parts of files already under way go first, so started files finish first.
  pump() {
    while (this.running < this.concurrency) {
      if (this.sendNextPart()) continue
      const task = this.tasks.find((t) => t.state === STATES.waiting)
      if (!task) return
      this.start(task)
    }
  }

  async start(task) {
    const attempt = (task.attempt = (task.attempt || 0) + 1)
    const stale = () => task.attempt !== attempt
    task.error = null
    if (!task.uploadId && !this.urlUsable(task)) {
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
      const uploader = created.data.uploader || {}
      task.alias = created.data.alias
      task.mid = created.data.id
      task.name = created.data.name || task.name
      task.upURL = uploader.upURL || ''
      task.upHeaders = uploader.upHeaders || {}
      task.urlAt = this.now()
      task.uploadId = uploader.uploadId || ''
      task.partSize = uploader.partSize || 0
      task.parts = uploader.parts || (task.partSize ? Math.ceil(task.size / task.partSize) : 0)
    }
    if (task.uploadId) return this.startParts(task)
    this.setState(task, STATES.uploading)
    task.loaded = 0
    const control = this.transport.put(task, (loaded) => {
      task.loaded = Math.min(loaded, task.size)
      this.progressed()
    })
    this.controls.set(task.id, control)
    const sent = await control.promise
    this.controls.delete(task.id)
    if (stale()) return
    if (sent.error) return this.fail(task, sent.error, 'put')
    task.loaded = task.size
    this.confirm(task)
  }

  // A file in parts (re)starts from the bucket's word on what it holds: the
  // first batch of addresses says which parts are there already.
  startParts(task) {
    this.runs.set(task.id, new PartRun({ parts: task.parts, partSize: task.partSize, size: task.size, batch: this.partBatch }))
    task.loaded = 0
    task.partsDone = 0
    this.setState(task, STATES.uploading)
    this.pump()
  }

  // Starts one part of the first file in parts that has one ready, asking
  // for addresses on the way where a file has none. → whether a part started.
  sendNextPart() {
    for (const task of this.tasks) {
      const run = this.runs.get(task.id)
      if (!run || task.state !== STATES.uploading) continue
      const step = run.next(this.now())
      if (step?.fetch) this.fetchAddresses(task, run, step.fetch, step.count)
      else if (step?.send) {
        this.sendPart(task, run, step.send, step.address)
        return true
      }
    }
    return false
  }

  async fetchAddresses(task, run, from, count) {
    run.fetching = true
    const askedAt = this.now()
    const answer = await this.transport.parts(task.alias, from, count)
    run.fetching = false
    if (this.runs.get(task.id) !== run) return
    if (answer.error) return this.failParts(task, answer.error, 'parts')
    run.learn(answer.data || {}, askedAt)
    if (!run.addresses.has(from) && !run.done.has(from)) {
      return this.failParts(task, { status: 0, message: `no upload address for part ${from}` }, 'parts')
    }
    this.partsProgressed(task, run)
    if (run.finished) return this.finishParts(task)
    this.pump()
  }

  sendPart(task, run, number, address) {
    const { start, end } = partRange(number, task.partSize, task.size)
    const entry = { loaded: 0, control: null }
    run.inflight.set(number, entry)
    entry.control = this.transport.putPart(task, { number, url: address.url, headers: address.headers, start, end }, (loaded) => {
      entry.loaded = Math.min(loaded, end - start)
      this.partsProgressed(task, run)
    })
    entry.control.promise.then((sent) => this.partSent(task, run, number, sent))
  }

  partSent(task, run, number, sent) {
    if (this.runs.get(task.id) !== run) return
    run.inflight.delete(number)
    if (sent.error) return this.partFailed(task, run, number, sent.error)
    run.markDone(number)
    this.partsProgressed(task, run)
    if (run.finished) return this.finishParts(task)
    this.pump()
  }

  // A failed part waits a little, then goes again with a fresh address; after
  // a few tries the file fails and shows why.
  async partFailed(task, run, number, error) {
    const tries = run.markFailed(number)
    this.partsProgressed(task, run)
    if (tries > PART_RETRIES) return this.failParts(task, error, 'put')
    run.cooling.add(number)
    this.pump()
    await this.wait(partBackoff(tries))
    if (this.runs.get(task.id) !== run) return
    run.cooling.delete(number)
    this.pump()
  }

  failParts(task, error, step) {
    this.stopParts(task)
    this.fail(task, error, step)
  }

  finishParts(task) {
    this.runs.delete(task.id)
    task.loaded = task.size
    this.confirm(task)
  }

  // Stops a file's parts on their way; the parts already finished stay in the bucket.
  stopParts(task) {
    const run = this.runs.get(task.id)
    if (!run) return
    this.runs.delete(task.id)
    run.abortAll()
    task.loaded = run.doneBytes
  }

  async confirm(task) {
    const attempt = task.attempt
    this.setState(task, STATES.confirming)
    const confirmed = await this.transport.done(task.alias)
    if (task.attempt !== attempt) return
    if (confirmed.error) return this.fail(task, confirmed.error, 'done')
    this.setState(task, STATES.done)
    for (const listener of this.finishedListeners) listener(task)
    this.pump()
  }

  partsProgressed(task, run) {
    task.loaded = run.loadedBytes()
    task.partsDone = run.done.size
    this.progressed()
  }

  progressed() {
    this.speed.sample(this.loadedBytes(), this.now())
    this.changed()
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

  // Ends whatever the task has under way; its continuations see a new attempt.
  halt(task) {
    task.attempt = (task.attempt || 0) + 1
    this.controls.get(task.id)?.abort()
    this.controls.delete(task.id)
    this.stopParts(task)
  }

  // A file in parts keeps the parts it sent: resuming sends the others.
  // A single file starts its PUT again.
  pause(id) {
    const task = this.find(id)
    if (!task || task.state !== STATES.uploading) return
    this.halt(task)
    if (!task.uploadId) task.loaded = 0
    this.setState(task, STATES.paused)
    this.pump()
  }

  resume(id) {
    const task = this.find(id)
    if (!task || task.state !== STATES.paused) return
    this.setState(task, STATES.waiting)
    this.pump()
  }

  // A file in parts that is cancelled is deleted on the server, which ends
  // its upload in the bucket; a retry creates it again.
  cancel(id) {
    const task = this.find(id)
    if (!task || FINISHED.has(task.state)) return
    this.halt(task)
    task.loaded = 0
    if (task.uploadId) this.dropUpload(task)
    this.setState(task, STATES.cancelled)
    this.pump()
  }

  cancelAll() {
    for (const task of this.tasks) if (!FINISHED.has(task.state)) this.cancel(task.id)
  }

  // Deletes the unfinished file on the server and forgets it here.
  async discard(id) {
    const task = this.find(id)
    if (!task || ACTIVE.has(task.state) || task.state === STATES.done) return
    this.halt(task)
    this.tasks = this.tasks.filter((t) => t !== task)
    this.store?.remove(task.id)
    this.changed()
    this.pump()
    if (task.alias) await this.dropUpload(task)
  }

  dropUpload(task) {
    const { alias, sid, mid } = task
    Object.assign(task, { alias: '', mid: 0, upURL: '', uploadId: '', partSize: 0, parts: 0, partsDone: 0 })
    return this.transport.discard(alias, { purge: true, sid, mid })
  }

  // file: the same file chosen again, for a task restored without one.
  retry(id, file = null) {
    const task = this.find(id)
    if (!task || ![STATES.failed, STATES.cancelled, STATES.interrupted].includes(task.state)) return false
    if (file && !sameFile(task, file)) return false
    if (file) task.file = file
    if (!task.file) return false
    task.loaded = 0
    this.setState(task, STATES.waiting)
    this.pump()
    return true
  }

  // A chosen or dropped file that an interrupted task was sending resumes
  // it. → whether one did.
  resumeWith(file) {
    const task = this.tasks.find((t) => t.state === STATES.interrupted && sameFile(t, file))
    return !!task && this.retry(task.id, file)
  }

  retryFailed() {
    for (const task of this.tasks) if (task.state === STATES.failed) this.retry(task.id)
  }

  clearFinished() {
    const gone = this.tasks.filter((t) => FINISHED.has(t.state) || (t.state === STATES.interrupted && !t.uploadId))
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
      paused: count(STATES.paused),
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

// The file a task was sending, by what the browser tells of it: its name,
// size and time of last change (records written before these were kept
// know the name and size only).
function sameFile(task, file) {
  const sameTime = task.lastModified === undefined || (file.lastModified ?? 0) === task.lastModified
  return file.name === (task.fileName ?? task.name) && file.size === task.size && sameTime
}
