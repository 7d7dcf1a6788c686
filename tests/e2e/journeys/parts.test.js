// A big file goes to the bucket in parts: one part held on its way, a reload
// that cuts the upload short, the same file chosen again, and only the
// missing part sent; a small file beside it stays one PUT. Then, on a phone
// in Chinese, a file paused mid-way, interrupted by a reload and discarded.
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { addStorage, ADMIN, downloadBytes, installSite, peerEnv, startMoku } from '../lib/moku.js'
import { launch, newContext, newPage, PHONE } from '../lib/browser.js'
import { signIn } from '../lib/app.js'
import { checkpoint, shot } from '../lib/shots.js'

const MiB = 1024 * 1024
const PART = 5 * MiB // the smallest part a bucket takes
let moku, browser, admin, sid, bucket, scratch

before(async () => {
  moku = await startMoku({ settings: { 'UPLOAD.MULTIPART_THRESHOLD': String(PART), 'UPLOAD.PART_SIZE': String(PART) } })
  admin = await installSite(moku)
  sid = await addStorage(admin, 'peer')
  bucket = new URL(peerEnv('s3').S3_ENDPOINT).origin
  // Files on disk keep their time of change between two choices, as a
  // person's files do; the page tells files apart by it.
  scratch = mkdtempSync(path.join(tmpdir(), 'moku-e2e-parts-'))
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await moku?.stop()
  if (scratch) rmSync(scratch, { recursive: true, force: true })
})

function fileOnDisk(name, bytes) {
  const where = path.join(scratch, name)
  writeFileSync(where, bytes)
  return where
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

async function listed(dir = '') {
  const { list } = await admin.ok('GET', `/matters?sid=${sid}&dir=${encodeURIComponent(dir)}&limit=100`)
  return new Map(list.map((m) => [m.name, m]))
}

async function driveOf(options) {
  const page = await newPage(await newContext(browser, options))
  await page.goto(`${moku.url}/signin`)
  await signIn(page, ADMIN)
  await page.goto(`${moku.url}/drive/${sid}/`)
  await page.locator('[data-test=toolbar]').waitFor()
  return page
}

// Every PUT the page sends to the bucket, and a hold on the PUTs of one part
// number: they wait, unanswered, until the page leaves.
async function watchBucket(page, heldPart) {
  const puts = []
  const held = []
  await page.route(`${bucket}/**`, (route) => {
    const request = route.request()
    if (request.method() !== 'PUT') return route.continue()
    const url = new URL(request.url())
    puts.push({ part: Number(url.searchParams.get('partNumber')) || 0, key: url.pathname })
    if (heldPart && url.searchParams.get('partNumber') === String(heldPart)) return held.push(route)
    return route.continue()
  })
  return { puts, held, release: () => page.unrouteAll({ behavior: 'ignoreErrors' }) }
}

// The file the page creates on the server next (an unfinished file is not
// listed until it is confirmed).
async function nextCreated(page) {
  const answer = await page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/matters')
  return (await answer.json()).data
}

// The panel's row of a file, once it shows `text` as its part count.
async function partsShown(page, name, text) {
  const row = page.locator(`[data-test=upload-uploading][data-name="${name}"]`)
  await row.locator('[data-test=upload-parts]', { hasText: text }).waitFor()
  return row
}

test('a big file goes in parts, survives a reload, and sends only its missing part when chosen again', async () => {
  const bytes = randomBytes(16 * MiB + 12345) // four parts: 5, 5, 5 and 1 MiB
  const where = fileOnDisk('film.bin', bytes)
  const page = await driveOf()
  const bucketWatch = await watchBucket(page, 3)

  const created = nextCreated(page)
  await page.setInputFiles('[data-test=file-input]', where)
  const matter = await created
  assert.deepEqual([matter.uploader.parts, matter.uploader.partSize], [4, PART])
  await partsShown(page, 'film.bin', '3 of 4 parts sent')
  await checkpoint(page, 'parts', 'held')
  assert.deepEqual(bucketWatch.puts.map((p) => p.part).sort(), [1, 2, 3, 4], 'four parts, each its own PUT')
  const { uploaded } = await admin.ok('GET', `/matters/${matter.alias}/parts?from=1&count=4`)
  assert.deepEqual(uploaded, [1, 2, 4], 'the bucket holds every part but the one held')

  await page.reload()
  await bucketWatch.release()
  const sent = await watchBucket(page)
  const interrupted = page.locator('[data-test=upload-interrupted][data-name="film.bin"]')
  await interrupted.waitFor()
  await interrupted.getByText('Choose the file again to resume').waitFor()
  await checkpoint(page, 'parts', 'interrupted')

  const chooser = page.waitForEvent('filechooser')
  await interrupted.locator('[data-test=upload-choose]').click()
  await (await chooser).setFiles(where)
  await page.locator('[data-test=upload-done][data-name="film.bin"]').waitFor()
  await page.locator('[data-test=file-row][data-name="film.bin"]').waitFor()
  await shot(page, 'parts', 'done')
  assert.deepEqual(sent.puts.map((p) => p.part), [3], 'only the missing part goes again')

  const stored = (await listed()).get('film.bin')
  assert.equal(stored.alias, matter.alias, 'the same file, not a new one')
  assert.equal(Number(stored.size), bytes.length)
  assert.equal(sha256(await downloadBytes(admin, stored.alias)), sha256(bytes), 'the bytes arrived as sent')

  // A small file beside it is one PUT of the whole file.
  const note = Buffer.from('a few bytes, in one piece\n')
  const earlier = sent.puts.length
  await page.setInputFiles('[data-test=file-input]', { name: 'note.txt', mimeType: 'text/plain', buffer: note })
  await page.locator('[data-test=upload-done][data-name="note.txt"]').waitFor()
  assert.deepEqual(sent.puts.slice(earlier).map((p) => p.part), [0], 'one PUT without a part number')
  assert.ok((await downloadBytes(admin, (await listed()).get('note.txt').alias)).equals(note))
  await page.context().close()
})

test('on a phone in Chinese a file paused mid-way and cut short by a reload is discarded', async () => {
  const bytes = randomBytes(11 * MiB) // three parts
  const where = fileOnDisk('视频.bin', bytes)
  const page = await driveOf({ lang: 'zh-CN', viewport: PHONE })
  const bucketWatch = await watchBucket(page, 2)

  const created = nextCreated(page)
  await page.setInputFiles('[data-test=file-input]', where)
  const matter = await created
  const row = await partsShown(page, '视频.bin', '已传 2/3 个分片')
  await checkpoint(page, 'phone', 'parts-held')
  await row.locator('[data-test=upload-pause]').click()
  const paused = page.locator('[data-test=upload-paused][data-name="视频.bin"]')
  await paused.waitFor()
  await paused.locator('[data-test=upload-parts]', { hasText: '已传 2/3 个分片' }).waitFor()
  await checkpoint(page, 'phone', 'parts-paused')

  await page.reload()
  await bucketWatch.release()
  const interrupted = page.locator('[data-test=upload-interrupted][data-name="视频.bin"]')
  await interrupted.waitFor()
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`)
  await checkpoint(page, 'phone', 'parts-interrupted')

  await interrupted.locator('[data-test=upload-discard]').click()
  await interrupted.waitFor({ state: 'detached' })
  assert.equal((await listed()).has('视频.bin'), false, 'the unfinished file is gone')
  const { status } = await admin.call('GET', `/matters/${matter.alias}/parts?from=1&count=3`)
  assert.notEqual(status, 200, 'nothing is left to resume')

  // Forgotten for good: another reload does not bring it back.
  await page.reload()
  await page.locator('[data-test=toolbar]').waitFor()
  assert.equal(await page.locator('[data-name="视频.bin"]').count(), 0)
  await page.context().close()
})
