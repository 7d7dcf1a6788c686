import { test } from 'node:test'
import assert from 'node:assert/strict'
import { UploadQueue, STATES } from '../src/uploads/queue.js'
import { partRange } from '../src/uploads/parts.js'

// A server and bucket in one: files of `threshold` bytes or more are created
// as uploads in parts of `partSize`; the bucket keeps the parts it was sent
// (shared between "pages" to play a reload); each PUT finishes when the test
// says so; a confirmation fails while a part is missing, as the server's does.
function fakeWorld({ threshold = 30, partSize = 10, bucket = new Map() } = {}) {
  const calls = []
  const controls = [] // every PUT, in order: { key, number, url, start, end, aborted, progress(), finish() }
  const waits = []
  let created = 0
  let issued = 0
  const world = {
    calls,
    controls,
    waits,
    bucket, // alias → Set of part numbers held
    partsAnswer: null, // (alias, from, count) → an answer to give instead
    inflight: () => controls.filter((c) => !c.settled),
    open: (key) => controls.findLast((c) => c.key === key && !c.settled),
    transport: {
      async create(task) {
        calls.push(['create', task.name])
        created += 1
        const alias = `m${created}`
        if (task.size < threshold) return { data: { alias, id: created, uploader: { upURL: `https://bucket/${alias}`, upHeaders: {} } } }
        bucket.set(alias, new Set())
        const parts = Math.ceil(task.size / partSize)
        return { data: { alias, id: created, uploader: { upURL: '', upHeaders: {}, uploadId: `up-${alias}`, partSize, parts } } }
      },
      async parts(alias, from, count, options = {}) {
        calls.push(['parts', alias, from, count, ...(options.quiet ? ['quiet'] : [])])
        const refused = world.partsAnswer?.(alias, from, count)
        if (refused) return refused
        const numbers = Array.from({ length: count }, (_, i) => from + i)
        const held = bucket.get(alias) || new Set()
        return {
          data: {
            parts: numbers.map((n) => ({ number: n, url: `https://bucket/${alias}/${n}?sig=${++issued}`, headers: { 'x-part': String(n) } })),
            uploaded: numbers.filter((n) => held.has(n)),
          },
        }
      },
      put(task, onProgress) {
        return world.newPut(task.name, { url: task.upURL }, onProgress)
      },
      putPart(task, part, onProgress) {
        return world.newPut(`${task.alias}#${part.number}`, part, onProgress, () => bucket.get(task.alias).add(part.number))
      },
      async done(alias) {
        calls.push(['done', alias])
        const held = bucket.get(alias)
        const task = world.queue?.tasks.find((t) => t.alias === alias)
        if (held && task && held.size !== task.parts) return { error: { status: 500, message: 'parts missing' } }
        return { data: { alias } }
      },
      async discard(alias, options) {
        calls.push(['discard', alias, options.purge])
        bucket.delete(alias)
      },
    },
    newPut(key, part, onProgress, keep = () => {}) {
      let settle
      const promise = new Promise((resolve) => (settle = resolve))
      const control = {
        key,
        number: part.number,
        url: part.url,
        headers: part.headers,
        start: part.start,
        end: part.end,
        promise,
        settled: false,
        aborted: false,
        abort() {
          control.aborted = true
          control.end_({ error: { status: -1, message: 'aborted' } })
        },
        progress: (n) => onProgress(n),
        finish(result = {}) {
          if (!result.error) keep()
          control.end_(result)
        },
        end_(result) {
          if (control.settled) return
          control.settled = true
          settle(result)
        },
      }
      controls.push(control)
      return control
    },
    queue: null,
  }
  return world
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve))
}
const file = (name, size, lastModified = 1700000000000) => ({ name, size, type: 'application/octet-stream', lastModified })
const partCalls = (world) => world.calls.filter((c) => c[0] === 'parts').map((c) => c.slice(2))

function queueOn(world, extra = {}) {
  const queue = new UploadQueue({
    transport: world.transport,
    schedule: (fn) => fn(),
    wait: (ms) => {
      world.waits.push(ms)
      return Promise.resolve()
    },
    ...extra,
  })
  world.queue = queue
  return queue
}

function memoryStore(records = new Map()) {
  return {
    records,
    save: (r) => records.set(r.id, structuredClone(r)),
    remove: (id) => records.delete(id),
    all: async () => [...records.values()].map((r) => structuredClone(r)),
  }
}

// Finishes the open PUT of each part number given, one after another.
async function finishParts(world, alias, numbers) {
  for (const n of numbers) {
    const control = world.open(`${alias}#${n}`)
    assert.ok(control, `part ${n} is on its way`)
    control.finish()
    await settle()
  }
}

test('part n covers its own bytes; the last part takes the rest', () => {
  const cases = [
    [1, 10, 45, { start: 0, end: 10 }],
    [4, 10, 45, { start: 30, end: 40 }],
    [5, 10, 45, { start: 40, end: 45 }],
    [1, 10, 10, { start: 0, end: 10 }],
  ]
  for (const [n, partSize, size, range] of cases) assert.deepEqual(partRange(n, partSize, size), range, `part ${n} of ${size}`)
})

test('a file answered with an upload id goes in parts: addresses in batches, each part its bytes and headers, then done', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 2, partBatch: 3 })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 45) }])
  await settle()
  assert.equal(task.uploadId, 'up-m1')
  assert.deepEqual([task.partSize, task.parts], [10, 5])
  assert.deepEqual(partCalls(world), [[1, 3]], 'one batch asked for, not every part at once')
  assert.deepEqual(world.inflight().map((c) => [c.number, c.start, c.end]), [[1, 0, 10], [2, 10, 20]])
  assert.deepEqual(world.inflight()[0].headers, { 'x-part': '1' })

  let most = 0
  for (const n of [1, 2, 3, 4, 5]) {
    most = Math.max(most, world.inflight().length)
    await finishParts(world, 'm1', [n])
  }
  assert.equal(most, 2, 'never more parts at once than the limit')
  assert.deepEqual(partCalls(world), [[1, 3], [4, 2]], 'the next batch when the first runs out, clipped at the last part')
  assert.deepEqual(world.controls.map((c) => [c.number, c.start, c.end]), [[1, 0, 10], [2, 10, 20], [3, 20, 30], [4, 30, 40], [5, 40, 45]])
  assert.equal(task.state, STATES.done)
  assert.deepEqual(world.calls.filter((c) => c[0] === 'done'), [['done', 'm1']])
})

test('a small file stays a single PUT beside a file in parts, and both share the limit of transfers', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 2 })
  const [big, small] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 40) }, { sid: 1, name: 'small.txt', file: file('small.txt', 5) }])
  await settle()
  assert.equal(world.inflight().length, 2)
  let most = 0
  while (world.inflight().length) {
    most = Math.max(most, world.inflight().length)
    world.inflight()[0].finish()
    await settle()
  }
  assert.equal(most, 2)
  assert.deepEqual([big.state, small.state], [STATES.done, STATES.done])
  assert.equal(small.uploadId, '')
  assert.deepEqual(world.controls.filter((c) => c.key === 'small.txt').map((c) => c.url), ['https://bucket/m2'])
  assert.equal(world.calls.filter((c) => c[0] === 'parts' && c[1] === 'm2').length, 0, 'a single file asks for no part addresses')
})

test('progress counts finished parts and the bytes on their way', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 2 })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 35) }])
  await settle()
  world.open('m1#1').progress(4)
  world.open('m1#2').progress(7)
  assert.deepEqual([task.loaded, task.partsDone, task.parts], [11, 0, 4])
  await finishParts(world, 'm1', [1])
  world.open('m1#3').progress(2)
  assert.deepEqual([task.loaded, task.partsDone], [10 + 7 + 2, 1])
  assert.deepEqual([q.summary().loaded, q.summary().total], [19, 35])
})

test('pause aborts the parts on their way; resume sends only what the bucket lacks, each aborted part from its start', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 2 })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 40) }])
  await settle()
  await finishParts(world, 'm1', [1])
  world.open('m1#2').progress(6)
  const onTheirWay = world.inflight()
  q.pause(task.id)
  assert.equal(task.state, STATES.paused)
  assert.ok(onTheirWay.every((c) => c.aborted), 'each part on its way is aborted')
  assert.equal(task.loaded, 10, 'the finished part still counts')
  await settle()
  assert.equal(world.inflight().length, 0, 'nothing starts while paused')

  q.resume(task.id)
  await settle()
  assert.deepEqual(partCalls(world).at(-1), [1, 4], 'the bucket is asked again what it holds')
  assert.deepEqual(world.inflight().map((c) => [c.number, c.start]), [[2, 10], [3, 20]], 'part 1 is not sent again')
  assert.equal(task.loaded, 10)
  await finishParts(world, 'm1', [2, 3, 4])
  assert.equal(task.state, STATES.done)
})

test('a failed part goes again with a fresh address after a growing pause; after a few tries the file fails and Retry resumes it', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 2 })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 30) }])
  await settle()
  await finishParts(world, 'm1', [1])
  const urls = [world.open('m1#2').url]
  for (let i = 0; i < 3; i++) {
    world.open('m1#2').finish({ error: { status: 500, message: 'We encountered an internal error.' } })
    await settle()
    assert.deepEqual(partCalls(world).at(-1), [2, 1], 'a new address for that part alone')
    urls.push(world.open('m1#2').url)
  }
  assert.deepEqual(world.waits, [1000, 2000, 4000])
  assert.equal(new Set(urls).size, 4, 'each try has its own address')
  assert.equal(task.state, STATES.uploading)

  const others = world.inflight().filter((c) => c.number !== 2)
  world.open('m1#2').finish({ error: { status: 500, message: 'We encountered an internal error.' } })
  await settle()
  assert.equal(task.state, STATES.failed)
  assert.equal(task.error.message, 'We encountered an internal error.')
  assert.ok(others.length && others.every((c) => c.aborted), 'the other parts stop with it')

  assert.equal(q.retry(task.id), true)
  await settle()
  assert.deepEqual(world.inflight().map((c) => c.number), [2, 3])
  await finishParts(world, 'm1', [2, 3])
  assert.equal(task.state, STATES.done)
})

test('a part the bucket got although its answer was lost is not sent again', async () => {
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 1 })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 30) }])
  await settle()
  world.bucket.get('m1').add(1) // arrived, but the browser saw the connection drop
  world.open('m1#1').finish({ error: { status: 0, message: 'network error' } })
  await settle()
  assert.deepEqual(world.inflight().map((c) => c.number), [2])
  await finishParts(world, 'm1', [2, 3])
  assert.equal(task.state, STATES.done)
  assert.equal(world.controls.filter((c) => c.number === 1).length, 1)
})

test('a part address past its lifetime is asked for again', async () => {
  let clock = 0
  const world = fakeWorld()
  const q = queueOn(world, { concurrency: 1, now: () => clock })
  q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 30) }])
  await settle()
  clock = 56 * 60 * 1000
  await finishParts(world, 'm1', [1])
  assert.deepEqual(partCalls(world), [[1, 3], [2, 2]])
  assert.equal(world.open('m1#2').url, 'https://bucket/m1/2?sig=4')
})

test('a refused address request fails the file with the server message', async () => {
  const world = fakeWorld()
  world.partsAnswer = () => ({ error: { status: 400, message: 'not an unfinished upload in parts' } })
  const q = queueOn(world)
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 30) }])
  await settle()
  assert.equal(task.state, STATES.failed)
  assert.deepEqual([task.error.step, task.error.message], ['parts', 'not an unfinished upload in parts'])
})

test('after a reload a file in parts waits for its file; only the same file resumes it, and only the missing parts go', async () => {
  const store = memoryStore()
  const bucket = new Map()
  const first = fakeWorld({ bucket })
  const before = queueOn(first, { concurrency: 2, store })
  before.add([{ sid: 3, dir: 'Videos/', name: 'trip.mp4', file: file('trip.mp4', 40, 1234) }])
  await settle()
  await finishParts(first, 'm1', [1, 3])
  const [record] = store.records.values()
  for (const [key, value] of Object.entries({ alias: 'm1', uploadId: 'up-m1', sid: 3, dir: 'Videos/', name: 'trip.mp4', size: 40, lastModified: 1234, partSize: 10, parts: 4 })) {
    assert.deepEqual(record[key], value, `the record keeps ${key}`)
  }

  const second = fakeWorld({ bucket })
  const after = queueOn(second, { concurrency: 2, store })
  const [task] = await after.restore()
  assert.equal(task.state, STATES.interrupted)
  assert.equal(after.resumeWith(file('trip.mp4', 40, 9999)), false, 'another time of change: another file')
  assert.equal(after.resumeWith(file('trip.mp4', 41, 1234)), false, 'another size: another file')
  assert.equal(after.retry(task.id, file('other.mp4', 40, 1234)), false, 'another name: another file')
  assert.equal(task.state, STATES.interrupted)

  assert.equal(after.resumeWith(file('trip.mp4', 40, 1234)), true)
  await settle()
  assert.equal(second.calls.filter((c) => c[0] === 'create').length, 0, 'the file is not created again')
  assert.deepEqual(second.inflight().map((c) => c.number), [2, 4])
  await finishParts(second, 'm1', [2, 4])
  assert.equal(task.state, STATES.done)
  assert.equal(store.records.size, 0, 'a finished file is forgotten')
})

test('on restore a file gone or already confirmed is forgotten; one that cannot be checked now stays', async () => {
  const cases = [
    { answer: { error: { status: 404, message: 'matter not found' } }, kept: false },
    { answer: { error: { status: 400, message: 'not an unfinished upload in parts' } }, kept: false },
    { answer: { error: { status: 401, message: 'access deny, should login' } }, kept: true },
    { answer: { error: { status: 0, message: 'network error' } }, kept: true },
    { answer: null, kept: true },
  ]
  for (const { answer, kept } of cases) {
    const store = memoryStore()
    store.save({ id: 'r1', alias: 'm9', uploadId: 'up-m9', sid: 1, dir: '', name: 'x.bin', size: 40, partSize: 10, parts: 4, state: STATES.uploading })
    store.save({ id: 'r2', alias: 'm8', uploadId: '', sid: 1, dir: '', name: 'one.txt', size: 4, state: STATES.uploading })
    const world = fakeWorld()
    world.partsAnswer = () => answer
    const q = queueOn(world, { store })
    const restored = await q.restore()
    const what = `a check answering ${answer?.error?.status ?? 'addresses'}`
    assert.deepEqual(restored.map((t) => t.name).sort(), kept ? ['one.txt', 'x.bin'] : ['one.txt'], what)
    assert.equal(store.records.has('r1'), kept, what)
    assert.deepEqual(partCalls(world), [[1, 1, 'quiet']], `${what}: one quiet check, for the file in parts only`)
  }
})

test('discard deletes the unfinished file on the server and forgets it', async () => {
  const store = memoryStore()
  const world = fakeWorld()
  const q = queueOn(world, { store })
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 40) }])
  await settle()
  q.pause(task.id)
  await q.discard(task.id)
  assert.deepEqual(world.calls.at(-1), ['discard', 'm1', true])
  assert.equal(q.tasks.length, 0)
  assert.equal(store.records.size, 0)
  assert.ok(world.controls.every((c) => c.settled))
})

test('cancel of a file in parts deletes it on the server; a retry creates it anew', async () => {
  const world = fakeWorld()
  const q = queueOn(world)
  const [task] = q.add([{ sid: 1, name: 'big.bin', file: file('big.bin', 30) }])
  await settle()
  q.cancel(task.id)
  await settle()
  assert.equal(task.state, STATES.cancelled)
  assert.deepEqual(world.calls.filter((c) => c[0] === 'discard'), [['discard', 'm1', true]])
  q.retry(task.id)
  await settle()
  assert.deepEqual(world.calls.filter((c) => c[0] === 'create').length, 2)
  assert.equal(task.uploadId, 'up-m2')
})
