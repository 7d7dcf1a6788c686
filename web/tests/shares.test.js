import { test } from 'node:test'
import assert from 'node:assert/strict'
import { shareLink, shareText, isExpired, daysLeft, customExpiry } from '../src/views/shares/links.js'

const t = (key, params) => `${key} ${JSON.stringify(params)}`
const now = Date.parse('2026-03-01T12:00:00Z')

test('a share is handed on as its address, with the code when it has one', () => {
  assert.equal(shareLink('https://drive.example/', 'Ab3_x'), 'https://drive.example/s/Ab3_x')
  assert.equal(shareText(t, { alias: 'a1', secret: 'k9Z2q' }, 'http://h'), 'shares.copyTextProtected {"link":"http://h/s/a1","secret":"k9Z2q"}')
  assert.equal(shareText(t, { alias: 'a1' }, 'http://h'), 'shares.copyTextOpen {"link":"http://h/s/a1"}')
})

test('expiry: the end instant counts as expired, days left round up', () => {
  const cases = [
    ['2026-03-01T11:59:59Z', true, 0],
    ['2026-03-01T12:00:00Z', true, 0],
    ['2026-03-01T12:00:01Z', false, 1],
    ['2026-03-08T12:00:00Z', false, 7],
    ['not a date', false, 0],
  ]
  for (const [expire_at, expired, days] of cases) {
    assert.equal(isExpired({ expire_at }, now), expired, expire_at)
    assert.equal(daysLeft({ expire_at }, now), days, expire_at)
  }
})

test('a custom lifetime is a whole number of days within ten years', () => {
  const cases = [[1, 86400], ['30', 2592000], [3650, 315360000], [0, null], [3651, null], [1.5, null], ['x', null]]
  for (const [days, seconds] of cases) assert.equal(customExpiry(days), seconds, String(days))
})
