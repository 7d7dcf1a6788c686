import { test } from 'node:test'
import assert from 'node:assert/strict'
import { errorText } from '../src/api/messages.js'

const t = (key, params) => `${key}${params && Object.keys(params).length ? JSON.stringify(params) : ''}`

test('known server texts are translated, others shown as sent', () => {
  const cases = [
    [{ status: 500, message: 'insufficient storage space' }, 'errors.quotaExceeded'],
    [{ status: 500, message: '没有文件所有权限' }, 'errors.notOwner'],
    [{ status: 500, message: 'userKey already exist: ci' }, 'errors.keyTaken{"detail":"ci"}'],
    [{ status: 500, message: 'recovery: file parent[docs/] not found' }, 'errors.recoveryParentMissing{"detail":"docs/"}'],
    [{ status: 401, message: 'token valid failed: token is expired by 5m0s' }, 'errors.sessionExpired'],
    [{ status: 500, message: 'NotFound: Not Found (status 404)' }, 'NotFound: Not Found (status 404)'],
    [{ status: 502, message: '' }, 'errors.status{"status":502}'],
    [{ status: 500, message: 'token valid failed: token is revoked', key: 'errors.linkInvalid' }, 'errors.linkInvalid'],
  ]
  for (const [error, shown] of cases) assert.equal(errorText(error, t), shown)
})
