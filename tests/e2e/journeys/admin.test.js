// An administrator's day on one server: the first-run wizard, a storage,
// uploads, previews, file chores, a share and an upload that fails once.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { ADMIN, Api, downloadBytes, peerEnv, startMoku } from '../lib/moku.js'
import { dropFiles, gradientPng } from '../lib/files.js'
import { newContext, newPage, openBrowser } from '../lib/browser.js'
import { runAction } from '../lib/app.js'
import { checkpoint, shot } from '../lib/shots.js'

let moku, browser, context, page, admin, sid

before(async () => {
  moku = await startMoku()
  ;({ browser, context, page } = await openBrowser())
})

after(async () => {
  await browser?.close()
  await moku?.stop()
})

test('the first-run wizard leaves a signed-in administrator', async () => {
  // Opened without the printed link, the wizard asks for the code.
  await page.goto(moku.url)
  await page.waitForURL('**/install')
  await page.locator('[data-test=install-dsn]').waitFor()
  await checkpoint(page, 'install', 'database')

  await page.fill('[data-test=install-code]', 'not-the-code')
  await page.click('[data-test=install-database-next]')
  await page.locator('[data-test=error]').waitFor()
  await page.fill('[data-test=install-code]', await moku.setupCode())
  await page.fill('[data-test=install-dsn]', 'moku.db')
  await page.click('[data-test=install-database-next]')
  await page.fill('[data-test=install-email]', ADMIN.email)
  await page.fill('[data-test=install-password]', ADMIN.password)
  await checkpoint(page, 'install', 'administrator')
  await page.click('[data-test=install-finish]')
  await page.click('[data-test=install-signin]')

  await page.waitForURL('**/signin**')
  assert.equal(await page.inputValue('[data-test=signin-identifier]'), ADMIN.email)
  await page.fill('[data-test=signin-password]', ADMIN.password)
  await shot(page, 'install', 'signin')
  await page.click('[data-test=signin-submit]')

  await page.locator('[data-test=no-storage]').waitFor()
  await page.locator('[data-test=nav-admin]').waitFor()
  await page.locator('[data-test=user-menu]').waitFor()
  await shot(page, 'install', 'signedin')
  const role = (await context.cookies()).find((c) => c.name === 'x-role')
  assert.match(decodeURIComponent(role?.value ?? ''), /admin/)
  assert.ok(existsSync(path.join(moku.workdir, 'moku.db')), 'the site keeps its records in SQLite')
  admin = await new Api(moku.url).signIn(ADMIN.email, ADMIN.password)
})

test('an S3 storage is registered through the administration page', async () => {
  const s3 = peerEnv('s3')
  await page.click('[data-test=nav-admin]')
  await page.waitForURL('**/admin/storages')
  await page.click('[data-test=storage-add]')
  const dialog = page.locator('[data-test=storage-dialog]')
  await dialog.waitFor()
  await page.click('[data-test=storage-provider]')
  await page.locator('.el-select-dropdown__item:visible', { hasText: 'MinIO' }).click()
  await page.fill('[data-test=storage-name]', 'peer')
  await page.fill('[data-test=storage-title]', 'Team files')
  await page.fill('[data-test=storage-bucket]', s3.S3_BUCKET)
  await page.fill('[data-test=storage-endpoint]', s3.S3_ENDPOINT)
  await page.fill('[data-test=storage-access-key]', s3.S3_ACCESS_KEY)
  await page.fill('[data-test=storage-secret-key]', s3.S3_SECRET_KEY)
  if (await page.locator('[data-test=storage-region]').count()) await page.fill('[data-test=storage-region]', s3.S3_REGION)
  const pathStyle = page.locator('[data-test=storage-path-style]')
  if (!(await pathStyle.evaluate((el) => el.closest('.el-switch').classList.contains('is-checked')))) await pathStyle.click()
  await checkpoint(page, 'storage', 'form')
  await page.click('[data-test=storage-save]')

  const row = page.locator('[data-test=storage-row][data-name=peer]')
  await row.waitFor()
  await dialog.waitFor({ state: 'hidden' })
  await shot(page, 'storage', 'list')
  const { list } = await admin.ok('GET', '/storages?limit=100')
  const stored = list.find((s) => s.name === 'peer')
  assert.equal(stored.provider.toUpperCase(), 'MINIO')
  assert.equal(stored.bucket, s3.S3_BUCKET)
  assert.equal(stored.path_style, 1)
  sid = stored.id
})

const PICTURE = gradientPng()
const NOTES = Buffer.from('Moku notes\nline two: 春天\n')
const FOLDER = [
  { path: 'Holiday/beach.png', bytes: PICTURE, type: 'image/png' },
  { path: 'Holiday/notes.txt', bytes: NOTES, type: 'text/plain' },
  { path: 'Holiday/data.bin', bytes: Buffer.alloc(3000, 7), type: 'application/octet-stream' },
]

const row = (name) => page.locator(`[data-test=file-row][data-name="${name}"]`)
const quotaText = () => page.locator('[data-test=quota]').getAttribute('title')

// Confirms an Element Plus prompt or confirmation, typing `value` if given.
async function answerMessageBox(value) {
  const box = page.locator('.el-message-box')
  await box.waitFor()
  if (value !== undefined) await box.locator('input').fill(value)
  await box.locator('.el-message-box__btns .el-button--primary').click()
  await box.waitFor({ state: 'hidden' })
}

async function listed(dir) {
  const { list } = await admin.ok('GET', `/matters?sid=${sid}&dir=${encodeURIComponent(dir)}&limit=100`)
  return new Map(list.map((m) => [m.name, m]))
}

test('a dropped folder of three files lands in the bucket and the quota moves', async () => {
  await page.goto(`${moku.url}/drive/${sid}/`)
  await page.locator('[data-test=empty]').waitFor()
  const before = await quotaText()
  await dropFiles(page, '[data-test=toolbar]', FOLDER)

  await page.locator('[data-test=upload-done]').nth(2).waitFor()
  await row('Holiday').waitFor()
  await page.waitForFunction((text) => document.querySelector('[data-test=quota]')?.getAttribute('title') !== text, before)
  await checkpoint(page, 'upload', 'dropped')

  const files = await listed('Holiday/')
  assert.deepEqual([...files.keys()].sort(), ['beach.png', 'data.bin', 'notes.txt'])
  for (const { path, bytes } of FOLDER) {
    const stored = await downloadBytes(admin, files.get(path.split('/')[1]).alias)
    assert.ok(stored.equals(bytes), `${path} arrived changed`)
  }
  const me = await admin.ok('GET', '/user')
  assert.ok(me.storage.used >= PICTURE.length + NOTES.length + 3000, JSON.stringify(me.storage))
  await page.click('[data-test=upload-clear]')
})

test('an image and a text file preview in the overlay', async () => {
  await row('Holiday').dblclick()
  await row('beach.png').waitFor()
  await row('beach.png').dblclick()
  const preview = page.locator('[data-test=preview]')
  await preview.locator('img').waitFor()
  await page.waitForFunction(() => document.querySelector('[data-test=preview] img')?.naturalWidth === 96)
  await checkpoint(page, 'preview', 'image')

  await page.click('[data-test=preview-next]')
  await preview.locator('pre', { hasText: 'line two: 春天' }).waitFor()
  await shot(page, 'preview', 'text')
  await page.keyboard.press('Escape')
  await preview.waitFor({ state: 'hidden' })
})

test('a file is renamed, moved, deleted and recovered from the bin', async () => {
  await row('notes.txt').click()
  await runAction(page, 'rename')
  await answerMessageBox('journal.txt')
  await row('journal.txt').waitFor()

  await page.click('[data-test=new-folder]')
  await answerMessageBox('Archive')
  await row('Archive').waitFor()
  await row('journal.txt').click()
  await runAction(page, 'move-to')
  await page.locator('[data-test=folder-picker]').waitFor()
  await page.click('[data-test=picker-Archive]')
  await shot(page, 'files', 'picker')
  await page.click('[data-test=picker-choose]')
  await row('journal.txt').waitFor({ state: 'detached' })
  assert.ok((await listed('Holiday/Archive/')).has('journal.txt'))

  await row('Archive').dblclick()
  await row('journal.txt').click()
  await runAction(page, 'delete')
  await shot(page, 'files', 'confirm')
  await answerMessageBox()
  await page.locator('[data-test=empty]').waitFor()

  await page.click('[data-test=nav-recycle]')
  const binned = page.locator('[data-test=recycle-row][data-name="journal.txt"]')
  await binned.waitFor()
  await checkpoint(page, 'files', 'bin')
  await binned.locator('[data-test=recycle-row-restore]').click()
  await binned.waitFor({ state: 'detached' })
  const back = (await listed('Holiday/Archive/')).get('journal.txt')
  assert.ok(back, 'journal.txt is back in Archive')
  assert.ok((await downloadBytes(admin, back.alias)).equals(NOTES))
})

test('a share with a secret opens for a visitor in a fresh browser', async () => {
  await page.goto(`${moku.url}/drive/${sid}/Holiday`)
  await row('beach.png').click()
  await runAction(page, 'share')
  await page.locator('[data-test=share-dialog]').waitFor()
  const protect = page.locator('[data-test=share-protect]')
  const isProtected = () => protect.evaluate((el) => (el.matches('input') ? el : el.querySelector('input')).checked)
  if (!(await isProtected())) await protect.click()
  await page.click('[data-test=share-create]')
  await page.locator('[data-test=share-card]').waitFor()
  const link = await page.inputValue('[data-test=share-link]')
  const secret = (await page.textContent('[data-test=share-secret]')).trim()
  assert.match(secret, /^\S{5}$/)
  await shot(page, 'share', 'created')
  await page.click('[data-test=share-done]')

  const visitor = await newContext(browser)
  try {
    const visit = await newPage(visitor)
    await visit.goto(link)
    await visit.locator('[data-test=visit-code-form]').waitFor()
    await shot(visit, 'share', 'code')
    await visit.fill('[data-test=visit-code]', 'wrong')
    await visit.click('[data-test=visit-code-submit]')
    await visit.locator('[data-test=error]').waitFor()
    await visit.fill('[data-test=visit-code]', secret)
    await visit.click('[data-test=visit-code-submit]')
    await visit.locator('[data-test=visit-file]').waitFor()
    assert.equal((await visit.textContent('[data-test=visit-name]')).trim(), 'beach.png')
    await checkpoint(visit, 'share', 'visitor')
    await visit.click('[data-test=visit-preview]')
    await visit.waitForFunction(() => document.querySelector('[data-test=preview] img')?.naturalWidth === 96)
  } finally {
    await visitor.close()
  }
})

test('an upload whose PUT fails is retried from the queue and succeeds', async () => {
  const bucket = new URL(peerEnv('s3').S3_ENDPOINT).origin
  const refuse = (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue())
  await page.route(`${bucket}/**`, refuse)
  const bytes = Buffer.from('sent twice, stored once\n')
  await page.setInputFiles('[data-test=file-input]', { name: 'retry.txt', mimeType: 'text/plain', buffer: bytes })
  const failed = page.locator('[data-test=upload-failed][data-name="retry.txt"]')
  await failed.waitFor()
  await checkpoint(page, 'retry', 'failed')
  assert.equal((await listed('Holiday/')).has('retry.txt'), false)

  await page.unroute(`${bucket}/**`, refuse)
  await failed.locator('[data-test=upload-retry]').click()
  await page.locator('[data-test=upload-done][data-name="retry.txt"]').waitFor()
  await row('retry.txt').waitFor()
  await shot(page, 'retry', 'done')
  const stored = (await listed('Holiday/')).get('retry.txt')
  assert.ok((await downloadBytes(admin, stored.alias)).equals(bytes))
})
