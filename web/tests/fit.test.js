import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fitCount } from '../src/components/fit.js'

test('buttons that do not all fit leave room for the more button', () => {
  const widths = [50, 50, 50, 50]
  const cases = [
    // room, expected: all four need 50*4 + 3*6 = 218; three and the more
    // button 50*3 + 2*6 + 6 + 40 = 208; two and the more button 152
    [218, 4],
    [217, 3],
    [208, 3],
    [207, 2],
    [152, 2],
    [40, 0],
    [0, 0],
  ]
  for (const [room, expected] of cases) assert.equal(fitCount(widths, room, 40, 6), expected, `room ${room}`)
  assert.equal(fitCount([], 100, 40, 6), 0)
})
