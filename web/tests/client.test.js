import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readAll } from '../src/api/client.js'

// A listing of `total` rows served `size` at a time; refuses the page at `failAt`.
function listing(total, failAt = -1) {
  const asked = []
  const page = async ({ offset, limit }) => {
    asked.push(offset)
    if (offset === failAt) return { error: { status: 500, message: 'boom' } }
    const list = Array.from({ length: Math.max(0, Math.min(limit, total - offset)) }, (_, i) => offset + i)
    return { data: { list, total } }
  }
  return { page, asked }
}

test('every page is read until the listing ends, and no further', () => {
  const cases = [
    // total, pages asked for (size 2)
    [0, [0]],
    [3, [0, 2]],
    [4, [0, 2]],
  ]
  return Promise.all(
    cases.map(async ([total, pages]) => {
      const { page, asked } = listing(total)
      const { list, error } = await readAll(page, 2)
      assert.equal(error, undefined)
      assert.deepEqual(list, Array.from({ length: total }, (_, i) => i), `total ${total}`)
      assert.deepEqual(asked, pages, `total ${total}`)
    }),
  )
})

test('a refused page ends the reading with the rows before it', async () => {
  const { page } = listing(5, 2)
  assert.deepEqual(await readAll(page, 2), { error: { status: 500, message: 'boom' }, list: [0, 1] })
})
