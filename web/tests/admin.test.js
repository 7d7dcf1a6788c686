import { test } from 'node:test'
import assert from 'node:assert/strict'
import { emptyStorage, formFromStorage, missingFields, storageBody, keepsStoredSecret, providerForm } from '../src/views/admin/storageForm.js'
import { parseSize, statusKey, roleKey, quotaPercent } from '../src/views/admin/users.js'
import { mergeOption, validAddress } from '../src/views/admin/options.js'

test('a storage read back keeps its masked secret in a form the server keeps', () => {
  const cases = [['******', '******'], ['**', '***'], ['*', '***'], ['', '']]
  for (const [masked, form] of cases) {
    const result = formFromStorage({ provider: 'minio', secret_key: masked, name: 'n' })
    assert.equal(result.secret_key, form, masked)
    assert.equal(result.provider, 'MINIO')
  }
  assert.ok(keepsStoredSecret('***'))
  assert.ok(!keepsStoredSecret('new-secret'))
})

test('required storage fields are named when blank', () => {
  const form = { ...emptyStorage('S3'), name: 'a', bucket: ' ', mode: 0 }
  assert.deepEqual(missingFields(form), ['mode', 'bucket', 'endpoint', 'access_key', 'secret_key'])
})

test('the body is trimmed, numeric and free of fields the provider ignores', () => {
  const form = { ...emptyStorage('USS'), name: ' up ', region: 'r1', path_style: 1, signed: '1', endpoint: ' http://x ' }
  const body = storageBody(form)
  assert.equal(body.name, 'up')
  assert.equal(body.endpoint, 'http://x')
  assert.equal(body.region, '')
  assert.equal(body.path_style, 0)
  assert.equal(body.signed, 1)
  assert.equal(storageBody({ ...emptyStorage('S3'), region: 'eu-west-1', path_style: 1 }).path_style, 1)
  assert.equal(providerForm('minio').cors, 'manual')
  assert.equal(emptyStorage('MINIO').path_style, 1)
})

test('quota sizes are read in binary units', () => {
  const cases = [['10 GB', 10 * 1024 ** 3], ['1.5gb', 1.5 * 1024 ** 3], ['512 M', 512 * 1024 ** 2], ['2048', 2048], ['1 tb', 1024 ** 4], ['0', null], ['ten', null], ['-1 GB', null], ['', null]]
  for (const [text, bytes] of cases) assert.equal(parseSize(text), bytes, text)
})

test('the list’s status and role texts map to our own words', () => {
  assert.equal(statusKey({ status: '已禁用' }), 'disabled')
  assert.equal(statusKey({ status: '' }), 'unknown')
  assert.equal(roleKey({ role: '管理员' }), 'admin')
  assert.equal(quotaPercent({ max: 200, used: 50 }), 25)
  assert.equal(quotaPercent({ max: 0, used: 50 }), 0)
})

test('an option form keeps members it does not show and drops empty optional ones', () => {
  const stored = { name: 'Moku', logo: 'M', custom: 7, tpl_account_active: '<p>old</p>' }
  assert.deepEqual(mergeOption(stored, { name: 'Drive', tpl_account_active: ' ' }, ['tpl_account_active']), { name: 'Drive', logo: 'M', custom: 7 })
  assert.deepEqual(mergeOption(null, { a: 1 }), { a: 1 })
})

test('a mail server address is host and port', () => {
  const cases = [['smtp.example.com:587', true], ['127.0.0.1:25', true], ['[::1]:465', true], ['smtp.example.com', false], ['host:0', false], ['host:70000', false], [':25', false]]
  for (const [address, ok] of cases) assert.equal(validAddress(address), ok, address)
})
