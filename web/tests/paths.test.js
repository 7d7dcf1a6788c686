import { test } from 'node:test'
import assert from 'node:assert/strict'
import { folderPath, parentPath, breadcrumbs, matterPath, uniqueName, invalidName, isInside } from '../src/files/paths.js'

test('folder paths are written the way the server writes parents', () => {
  const cases = [
    [[], ''],
    [['docs'], 'docs/'],
    [['docs', 'photos'], 'docs/photos/'],
    [['', 'docs', '..', 'x'], 'docs/x/'],
  ]
  for (const [segments, path] of cases) assert.equal(folderPath(segments), path)
  assert.equal(parentPath('docs/photos/'), 'docs/')
  assert.equal(parentPath('docs/'), '')
  assert.equal(parentPath(''), '')
})

test('breadcrumbs lead from the top level to the folder', () => {
  assert.deepEqual(breadcrumbs('a/b/'), [
    { name: '', dir: '' },
    { name: 'a', dir: 'a/' },
    { name: 'b', dir: 'a/b/' },
  ])
})

test('a matter path ends with a slash only for folders', () => {
  assert.equal(matterPath({ parent: 'a/', name: 'b', dirtype: 2 }), 'a/b/')
  assert.equal(matterPath({ parent: 'a/', name: 'b.txt', dirtype: 0 }), 'a/b.txt')
  assert.ok(isInside('a/b/c/', 'a/b/'))
  assert.ok(!isInside('a/bc/', 'a/b/'))
})

test('a kept copy gets the first free numbered name', () => {
  const taken = new Set(['report.pdf', 'report (1).pdf', 'notes', '.env'])
  assert.equal(uniqueName('report.pdf', taken), 'report (2).pdf')
  assert.equal(uniqueName('notes', taken), 'notes (1)')
  assert.equal(uniqueName('.env', taken), '.env (1)')
  assert.equal(uniqueName('fresh.txt', taken), 'fresh.txt')
})

test('names the server refuses are caught before asking it', () => {
  const cases = [['', 'empty'], ['  ', 'empty'], ['..', 'dots'], ['a/b', 'slash'], ['a\\b', 'slash'], ['a\u0001', 'control'], ['a\u0085', 'control'], ['ok.txt', '']]
  for (const [name, reason] of cases) assert.equal(invalidName(name), reason, JSON.stringify(name))
})
