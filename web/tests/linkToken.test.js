import assert from 'node:assert/strict'
import { test } from 'node:test'
import { linkRefusal, linkToken } from '../src/views/auth/linkToken.js'

const encode = (text) => Buffer.from(text, 'utf8').toString('base64').replace(/\+/g, '-').replace(/\//g, '_')

test('the token is what follows the separator in the decoded link', () => {
  const token = 'eyJhbGciOiJIUzUxMiJ9.eyJzdWIiOiI3In0.c2ln-_w'
  for (const email of ['a@b.co', 'ab@b.co', 'abc@b.co', 'zoë@例え.jp']) {  // every padding length
    assert.equal(linkToken(encode(`${email}|torvi|${token}`)), token)
  }
})

test('a damaged link gives no token', () => {
  for (const code of ['', '!!!', encode('no separator here'), '_-_-', encode('\u00ff').slice(0, 1)]) {
    assert.equal(linkToken(code), '', code)
  }
})

test('a refused mailed token reads as a bad link; other refusals stay as sent', () => {
  const cases = [
    ['token valid failed: token contains an invalid number of segments', 'errors.linkInvalid'],
    ['token valid failed: token is revoked', 'errors.linkInvalid'],
    ['token is required', 'errors.linkInvalid'],
    ['account already activated', undefined],
    ['user not exist', undefined],
  ]
  for (const [message, key] of cases) assert.equal(linkRefusal({ status: 500, message })?.key, key, message)
  assert.equal(linkRefusal(null), null)
})
