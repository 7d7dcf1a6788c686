import { test } from 'node:test'
import assert from 'node:assert/strict'
import { sortMatters, nextSort } from '../src/files/sorting.js'

const list = [
  { name: 'b.txt', dirtype: 0, size: 30, type: 'text/plain', updated: '2024-01-03T00:00:00Z' },
  { name: 'Zeta', dirtype: 2, size: 0, type: '', updated: '2024-01-01T00:00:00Z' },
  { name: 'a10.png', dirtype: 0, size: 5, type: 'image/png', updated: '2024-01-02T00:00:00Z' },
  { name: 'a9.png', dirtype: 0, size: 500, type: 'image/png', updated: '2024-01-04T00:00:00Z' },
  { name: 'alpha', dirtype: 2, size: 0, type: '', updated: '2024-01-05T00:00:00Z' },
]
const names = (l) => l.map((m) => m.name)

test('folders stay first under every sort key', () => {
  const cases = [
    ['name', 'asc', ['alpha', 'Zeta', 'a9.png', 'a10.png', 'b.txt']],
    ['name', 'desc', ['Zeta', 'alpha', 'b.txt', 'a10.png', 'a9.png']],
    ['size', 'desc', ['Zeta', 'alpha', 'a9.png', 'b.txt', 'a10.png']],
    ['date', 'asc', ['Zeta', 'alpha', 'a10.png', 'b.txt', 'a9.png']],
    ['type', 'asc', ['alpha', 'Zeta', 'a9.png', 'a10.png', 'b.txt']],
    ['', 'asc', ['Zeta', 'alpha', 'b.txt', 'a10.png', 'a9.png']],
  ]
  for (const [key, order, expected] of cases) assert.deepEqual(names(sortMatters(list, key, order)), expected, `${key} ${order}`)
})

test('sorting leaves the listing it was given alone', () => {
  const copy = [...list]
  sortMatters(list, 'name', 'asc')
  assert.deepEqual(list, copy)
})

test('a column cycles ascending, descending, server order', () => {
  let sort = { key: '', order: 'asc' }
  sort = nextSort(sort, 'size')
  assert.deepEqual(sort, { key: 'size', order: 'asc' })
  sort = nextSort(sort, 'size')
  assert.deepEqual(sort, { key: 'size', order: 'desc' })
  sort = nextSort(sort, 'size')
  assert.equal(sort.key, '')
  assert.deepEqual(nextSort({ key: 'size', order: 'desc' }, 'name'), { key: 'name', order: 'asc' })
})
