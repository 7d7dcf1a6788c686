import assert from 'node:assert/strict'
import { test } from 'node:test'
import { linkToken } from '../src/views/auth/linkToken.js'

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
