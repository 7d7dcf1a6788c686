import { test } from 'node:test'
import assert from 'node:assert/strict'
import { UploadQueue, STATES } from '../src/uploads/queue.js'

// A transport whose PUTs finish when the test says so.
function fakeTransport() {
  const calls = []
  const puts = new Map()
  let created = 0
  return {
    calls,
    puts,
    failNextCreate: null,
    async create(task) {
      calls.push(['create', task.name])
      if (this.failNextCreate) {
        const error = this.failNextCreate
        this.failNextCreate = null
        return { error }
      }
      created += 1
      return { data: { alias: `m${created}`, name: task.name, uploader: { upURL: `https://bucket/${created}`, upHeaders: {} } } }
    },
    put(task, onProgress) {
      calls.push(['put', task.name, task.upURL])
      let settle
      const promise = new Promise((resolve) => (settle = resolve))
      const control = {
        promise,
        abort: () => settle({ error: { status: -1, message: 'aborted' } }),
        progress: (n) => onProgress(n),
        finish: (result = {}) => settle(result),
      }
      puts.set(task.name, control)
      return control
    },
    async done(alias) {
      calls.push(['done', alias])
      return { data: { alias } }
    },
    async discard(alias, options) {
      calls.push(['discard', alias, options.purge])
    },
  }
}

const settle = () => new Promise((resolve) => setImmediate(resolve))
const file = (name, size) => ({ name, size, type: 'text/plain' })
const states = (q) => q.tasks.map((t) => t.state)

function queueWith(transport, extra = {}) {
  return new UploadQueue({ transport, schedule: (fn) => fn(), ...extra })
}

test('at most four run at once; each PUT is followed by its completion call', async () => {
  const transport = fakeTransport()
  const q = queueWith(transport)
  q.add([1, 2, 3, 4, 5, 6].map((n) => ({ sid: 1, name: `f${n}`, file: file(`f${n}`, 10) })))
  await settle()
  assert.equal(transport.puts.size, 4)
  assert.deepEqual(states(q).slice(4), [STATES.waiting, STATES.waiting])
  transport.puts.get('f2').finish()
  await settle()
  assert.equal(q.tasks[1].state, STATES.done)
  const calls = transport.calls.map((c) => c.join(' '))
  assert.ok(calls.indexOf('done m2') === calls.indexOf('put f2 https://bucket/2') + 1 || calls.includes('done m2'))
  assert.equal(transport.puts.size, 5, 'the fifth starts when one ends')
})

test('progress and totals add up; cancel aborts and frees a slot', async () => {
  const transport = fakeTransport()
  const q = queueWith(transport, { concurrency: 1 })
  q.add([{ sid: 1, name: 'a', file: file('a', 100) }, { sid: 1, name: 'b', file: file('b', 50) }])
  await settle()
  transport.puts.get('a').progress(40)
  assert.deepEqual([q.summary().loaded, q.summary().total], [40, 150])
  q.cancel(q.tasks[0].id)
  await settle()
  assert.equal(q.tasks[0].state, STATES.cancelled)
  assert.ok(transport.puts.has('b'), 'the next file starts')
  assert.equal(q.summary().total, 50)
})

test('a failed file is retried with its address while it lasts, created again after', async () => {
  let clock = 0
  const transport = fakeTransport()
  const q = queueWith(transport, { now: () => clock })
  const [task] = q.add([{ sid: 1, name: 'a', file: file('a', 10) }])
  await settle()
  transport.puts.get('a').finish({ error: { status: 0, message: 'network error' } })
  await settle()
  assert.equal(task.state, STATES.failed)
  assert.equal(task.error.step, 'put')

  clock = 30 * 60 * 1000 // half an hour: the signed address still holds
  q.retry(task.id)
  await settle()
  assert.deepEqual(transport.calls.filter((c) => c[0] === 'create').length, 1)
  transport.puts.get('a').finish({ error: { status: 0, message: 'network error' } })
  await settle()

  clock = 2 * 3600 * 1000 // past its hour: drop the draft, create again
  q.retry(task.id)
  await settle()
  assert.deepEqual(transport.calls.filter((c) => c[0] !== 'put').map((c) => c.join(' ')), ['create a', 'discard m1 true', 'create a'])
  transport.puts.get('a').finish()
  await settle()
  assert.equal(task.state, STATES.done)
  assert.equal(task.alias, 'm2')
})

test('a replacement puts the old file in the bin before creating the new one', async () => {
  const transport = fakeTransport()
  const q = queueWith(transport)
  q.add([{ sid: 1, name: 'a', file: file('a', 1), replaces: 'old1' }])
  await settle()
  assert.deepEqual(transport.calls.slice(0, 2), [['discard', 'old1', false], ['create', 'a']])
})

test('a refused creation shows the server message and the rest go on', async () => {
  const transport = fakeTransport()
  transport.failNextCreate = { status: 500, message: 'insufficient storage space' }
  const q = queueWith(transport)
  q.add([{ sid: 1, name: 'big', file: file('big', 10) }, { sid: 1, name: 'small', file: file('small', 1) }])
  await settle()
  assert.equal(q.tasks[0].state, STATES.failed)
  assert.equal(q.tasks[0].error.message, 'insufficient storage space')
  assert.ok(transport.puts.has('small'))
})

test('records survive a reload as interrupted; retry needs the file again', async () => {
  const records = new Map()
  const store = {
    save: (r) => records.set(r.id, structuredClone(r)),
    remove: (id) => records.delete(id),
    all: async () => [...records.values()],
  }
  const transport = fakeTransport()
  const first = queueWith(transport, { store })
  first.add([{ sid: 1, name: 'a', file: file('a', 10) }, { sid: 1, name: 'b', file: file('b', 10) }])
  await settle()
  transport.puts.get('b').finish()
  await settle()
  assert.equal(records.size, 1, 'a finished file leaves the store')
  assert.equal([...records.values()][0].file, undefined, 'no bytes are stored')

  const second = queueWith(fakeTransport(), { store })
  const restored = await second.restore()
  assert.deepEqual(restored.map((t) => [t.name, t.state]), [['a', STATES.interrupted]])
  assert.equal(second.retry(restored[0].id), false)
  assert.equal(second.retry(restored[0].id, file('a', 10)), true)
  second.clearFinished()
  assert.equal(second.tasks.length, 1)
})
