import { test } from 'node:test'
import assert from 'node:assert/strict'
import { Selection } from '../src/files/selection.js'

const order = ['a', 'b', 'c', 'd', 'e']

test('click, ctrl and shift behave as in desktop file managers', () => {
  const s = new Selection()
  const steps = [
    ['b', {}, ['b']],
    ['d', { shift: true }, ['b', 'c', 'd']],
    ['a', { shift: true }, ['a', 'b']],
    ['e', { ctrl: true }, ['a', 'b', 'e']],
    ['a', { ctrl: true }, ['b', 'e']],
    ['c', { ctrl: true, shift: true }, ['a', 'b', 'c', 'e']],
    ['c', {}, ['c']],
  ]
  for (const [key, mods, expected] of steps) {
    s.click(key, order, mods)
    assert.deepEqual(s.selected(order), expected, `${key} ${JSON.stringify(mods)}`)
  }
})

test('the keyboard moves, extends and selects all', () => {
  const s = new Selection()
  s.move(order, 1)
  assert.deepEqual(s.selected(order), ['a'])
  s.move(order, 1, { shift: true })
  s.move(order, 1, { shift: true })
  assert.deepEqual(s.selected(order), ['a', 'b', 'c'])
  s.move(order, 10)
  assert.deepEqual(s.selected(order), ['e'])
  s.move(order, -1, { ctrl: true })
  assert.equal(s.focus, 'd')
  assert.deepEqual(s.selected(order), ['e'])
  s.selectAll(order)
  assert.equal(s.size, 5)
})

test('rows that leave the listing leave the selection', () => {
  const s = new Selection()
  s.selectAll(order)
  s.click('c', order, { ctrl: true })
  s.keep(['a', 'e'])
  assert.deepEqual(s.selected(order), ['a', 'e'])
  assert.equal(s.anchor, null)
})
