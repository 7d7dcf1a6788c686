import { test } from 'node:test'
import assert from 'node:assert/strict'
import { planUpload, resolveConflicts, conflictsOf } from '../src/uploads/plan.js'

// A drive with: docs/ (holding a.txt and old/), and top-level notes.txt.
const drive = {
  '': [{ name: 'docs', dirtype: 2, alias: 'D' }, { name: 'notes.txt', dirtype: 0, alias: 'N' }],
  'docs/': [{ name: 'a.txt', dirtype: 0, alias: 'A' }, { name: 'old', dirtype: 2, alias: 'O' }],
  'docs/old/': [],
}
const listNames = async (dir) => (drive[dir] ? new Map(drive[dir].map((m) => [m.name, m])) : null)
const entry = (path, size = 10) => ({ path, file: { name: path.split('/').pop(), size, type: '' } })

test('an uploaded folder merges into the folder of the same name; new folders come parents first', async () => {
  const plan = await planUpload({
    entries: [entry('docs/a.txt'), entry('docs/new/deep/b.txt'), entry('docs/old/c.txt'), entry('notes.txt'), entry('fresh.txt')],
    dir: '',
    listNames,
    quota: { max: 1000, used: 0 },
  })
  assert.deepEqual(plan.folders.map((f) => f.path), ['docs/new/', 'docs/new/deep/'])
  assert.deepEqual(plan.folders[1], { dir: 'docs/new/', name: 'deep', path: 'docs/new/deep/' })
  assert.deepEqual(conflictsOf(plan).map((f) => f.dir + f.name), ['docs/a.txt', 'notes.txt'])
  assert.equal(plan.total, 50)
  assert.equal(plan.overQuota, false)
})

test('reaching the quota exactly is over it, as on the server', async () => {
  const cases = [
    [{ max: 100, used: 60 }, 40, true],
    [{ max: 100, used: 60 }, 39, false],
  ]
  for (const [quota, size, over] of cases) {
    const plan = await planUpload({ entries: [entry('x.bin', size)], dir: '', listNames, quota })
    assert.equal(plan.overQuota, over, `${size} into ${quota.max - quota.used}`)
  }
})

test('replace, keep both and skip give the specs to upload', async () => {
  const plan = await planUpload({
    entries: [entry('docs/a.txt'), entry('notes.txt'), entry('docs/old/c.txt'), entry('fresh.txt'), entry('docs/a.txt')],
    dir: '',
    listNames,
  })
  const choices = { 'docs/a.txt': 'keep', 'notes.txt': 'replace' }
  const specs = resolveConflicts(plan, (f) => choices[f.dir + f.name])
  assert.deepEqual(specs.map((s) => [s.dir + s.name, s.replaces || '']), [
    ['docs/a (1).txt', ''],
    ['notes.txt', 'N'],
    ['docs/old/c.txt', ''],
    ['fresh.txt', ''],
    ['docs/a (2).txt', ''],
  ])
  const skipped = resolveConflicts(plan, () => 'skip')
  assert.deepEqual(skipped.map((s) => s.dir + s.name), ['docs/old/c.txt', 'fresh.txt'])
})
