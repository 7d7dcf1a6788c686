import { test } from 'node:test'
import assert from 'node:assert/strict'
import { rememberOrigins, originOf, forgetOrigins, missingParent } from '../src/views/recycle/origins.js'

function memoryStore() {
  const data = new Map()
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, String(v)) }
}

test('the folder a trashed item came from is known by storage and matter id', () => {
  const store = memoryStore()
  rememberOrigins([{ sid: 1, id: 7, parent: 'docs/old/' }, { sid: 1, id: 8, parent: '' }], store)
  assert.equal(originOf({ sid: 1, mid: 7, parent: '' }, store), 'docs/old/')
  assert.equal(originOf({ sid: 1, mid: 8, parent: '' }, store), '')
  assert.equal(originOf({ sid: 2, mid: 7, parent: '' }, store), null)
  assert.equal(originOf({ sid: 2, mid: 7, parent: 'from/server/' }, store), 'from/server/')
  forgetOrigins([{ sid: 1, mid: 7 }], store)
  assert.equal(originOf({ sid: 1, mid: 7, parent: '' }, store), null)
})

test('a broken store reads as nothing known', () => {
  const store = memoryStore()
  store.setItem('moku.recycle.origins', '{not json')
  assert.equal(originOf({ sid: 1, mid: 1 }, store), null)
  rememberOrigins([{ sid: 1, id: 1, parent: 'a/' }], store)
  assert.equal(originOf({ sid: 1, mid: 1 }, store), 'a/')
})

test('the missing folder is read from the server refusal', () => {
  assert.equal(missingParent({ message: 'recovery: file parent[docs/sub/] not found' }), 'docs/sub/')
  assert.equal(missingParent({ message: 'record not found' }), null)
  assert.equal(missingParent(null), null)
})
