// The drive on a phone, every page in both languages, and a very large
// folder, on one server whose administrator set things up through the API.
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { addStorage, ADMIN, installSite, ROOT, startMoku, uploadFile } from '../lib/moku.js'
import { assertNoMissingKeys, DESKTOP, launch, newContext, newPage, PHONE } from '../lib/browser.js'
import { inParallel, signIn } from '../lib/app.js'
import { gradientPng } from '../lib/files.js'
import { checkpoint, shot } from '../lib/shots.js'

const BIG = 10000
const entryName = (i) => `entry-${String(i + 1).padStart(5, '0')}`
let moku, browser, admin, sid

before(async () => {
  moku = await startMoku()
  admin = await installSite(moku)
  sid = await addStorage(admin, 'peer')
  await admin.ok('POST', '/matters', { body: { sid, name: 'Photos', is_dir: true } })
  await uploadFile(admin, { sid, name: 'sunrise.png', bytes: gradientPng(), type: 'image/png' })
  await uploadFile(admin, { sid, name: 'a rather long file name for a narrow screen.txt', bytes: Buffer.from('text\n'), type: 'text/plain' })
  browser = await launch()
})

after(async () => {
  await browser?.close()
  await moku?.stop()
})

async function signedInPage(options) {
  const page = await newPage(await newContext(browser, options))
  await page.goto(`${moku.url}/signin`)
  await signIn(page, ADMIN)
  return page
}

// A box wholly inside the window.
const inWindow = (box, { width, height }) => !!box && box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height

// Shown one-line fields whose placeholder is wider than their room (by
// data-test, id or the text itself).
const cutPlaceholders = (page) =>
  page.evaluate(() => {
    const context = document.createElement('canvas').getContext('2d')
    const cut = (el) => {
      const style = getComputedStyle(el)
      context.font = `${style.fontSize} ${style.fontFamily}`
      return context.measureText(el.placeholder).width > el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
    }
    return [...document.querySelectorAll('input[placeholder]')]
      .filter((el) => el.placeholder && el.offsetParent && cut(el))
      .map((el) => el.dataset.test || el.id || el.placeholder)
  })

// Every action offered for the selection is a button inside the window or
// an entry of the toolbar's "more" menu, itself inside the window. Leaves
// the menu open.
async function assertActionsReachable(page, ids) {
  const viewport = page.viewportSize()
  const folded = []
  for (const id of ids) {
    const button = page.locator(`[data-test=toolbar] [data-test=action-${id}]`)
    if (await button.isVisible()) assert.ok(inWindow(await button.boundingBox(), viewport), `${id} runs off the window`)
    else folded.push(id)
  }
  if (!folded.length) return
  const more = page.locator('[data-test=action-more]')
  assert.ok(inWindow(await more.boundingBox(), viewport), 'the "more" button runs off the window')
  await more.click()
  for (const id of folded) {
    const entry = page.locator(`.el-dropdown-menu [data-test=action-${id}]`)
    await entry.waitFor()
    assert.ok(inWindow(await entry.boundingBox(), viewport), `${id} in the "more" menu runs off the window`)
  }
}

const PICTURE_ACTIONS = ['preview', 'download', 'rename', 'move-to', 'share', 'copy-to', 'openness', 'delete']

test('the drive fits a 390 px wide phone', async () => {
  const page = await signedInPage({ viewport: PHONE })
  await page.locator('[data-test=file-row][data-name="sunrise.png"]').waitFor()
  assert.equal(await page.locator('.sidenav').count(), 0, 'the side navigation folds into a drawer')
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
  assert.ok(overflow <= 0, `the page scrolls sideways by ${overflow}px`)
  assert.deepEqual(await cutPlaceholders(page), [], 'placeholders cut off')
  const quota = page.locator('main [data-test=quota]')
  assert.ok(await quota.isVisible(), 'the drive shows the quota')
  assert.ok(inWindow(await quota.boundingBox(), PHONE), 'the quota runs off the window')
  await checkpoint(page, 'phone', 'drive')

  await page.click('[data-test=nav-open]')
  await page.locator('[data-test=nav-drive]').waitFor()
  await page.locator('.el-drawer [data-test=quota]').waitFor()
  await shot(page, 'phone', 'drawer')
  await page.keyboard.press('Escape')
  await page.locator('[data-test=nav-drive]').waitFor({ state: 'hidden' })

  await page.locator('[data-test=file-row][data-name="sunrise.png"]').click()
  await page.locator('[data-test=toolbar] [data-test=action-preview]').waitFor()
  const toolbarOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
  assert.ok(toolbarOverflow <= 0, `a selection makes the page scroll sideways by ${toolbarOverflow}px`)
  await shot(page, 'phone', 'selected')
  await assertActionsReachable(page, PICTURE_ACTIONS)
  await shot(page, 'phone', 'more')
  await page.context().close()
})

// Locale files name the areas; a key shown raw reads "<area>.<key>".
const AREAS = readdirSync(path.join(ROOT, 'web/src/locales/en')).map((f) => f.replace(/\.json$/, ''))
const RAW_KEY = new RegExp(`\\b(${AREAS.join('|')})\\.[A-Za-z_][\\w.]*`)

// Text a person sees or hears: the page's text and the labels of its controls.
const shownText = (page) =>
  page.evaluate(() => {
    const labels = [...document.querySelectorAll('[aria-label], [placeholder], [title], img[alt]')].flatMap((el) =>
      ['aria-label', 'placeholder', 'title', 'alt'].map((a) => el.getAttribute(a) || ''),
    )
    return [document.body.innerText, ...labels].join('\n')
  })

const PAGES = [
  { name: 'drive', route: () => `/drive/${sid}/`, ready: '[data-test=file-list]' },
  { name: 'shares', route: () => '/shares', ready: '[data-test=shares-page] [data-test=empty]' },
  { name: 'recycle', route: () => `/recycle/${sid}`, ready: '[data-test=recycle-page] [data-test=empty]' },
  { name: 'public', route: () => '/search', ready: '[data-test=public-search-page]' },
  { name: 'account', route: () => '/account', ready: '[data-test=profile-form]' },
  { name: 'keys', route: () => '/account/keys', ready: '[data-test=keys-page] [data-test=empty]' },
  { name: 'storages', route: () => '/admin/storages', ready: '[data-test=storage-list]' },
  { name: 'users', route: () => '/admin/users', ready: '[data-test=user-list]' },
  { name: 'site', route: () => '/admin/site', ready: '[data-test=site-form]' },
  { name: 'mail', route: () => '/admin/mail', ready: '[data-test=mail-form]' },
  { name: 'notfound', route: () => '/no/such/page', ready: '[data-test=not-found]' },
]

// English on a desktop, Chinese on a phone: between them every page is
// seen at both widths, and none may scroll sideways on the phone.
const READERS = [
  { lang: 'en', viewport: DESKTOP },
  { lang: 'zh-CN', viewport: PHONE },
]

for (const { lang, viewport } of READERS) {
  test(`every page reads in ${lang} with no key left untranslated`, async () => {
    const context = await newContext(browser, { lang, viewport })
    const page = await newPage(context)
    const visited = []
    const look = async (name) => {
      // Skeleton rows give way to the page's own text.
      await page.locator('[aria-busy=true]').first().waitFor({ state: 'detached' })
      visited.push({
        name,
        text: await shownText(page),
        overflow: await page.evaluate(() => document.documentElement.scrollWidth - innerWidth),
        cut: await cutPlaceholders(page),
      })
      await shot(page, 'languages', name)
    }
    for (const name of ['signup', 'signin']) {
      await page.goto(`${moku.url}/${name}`)
      await page.locator(`[data-test=${name}-form]`).waitFor()
      await look(name)
    }
    await signIn(page, ADMIN)
    for (const { name, route, ready } of PAGES) {
      await page.goto(`${moku.url}${route()}`)
      await page.locator(ready).first().waitFor()
      await look(name)
    }
    assert.equal(await page.evaluate(() => document.documentElement.lang), lang)
    for (const { name, text, overflow, cut } of visited) {
      assert.doesNotMatch(text, RAW_KEY, `${name} (${lang}) shows a raw key`)
      if (lang === 'zh-CN') assert.match(text, /\p{Script=Han}/u, `${name} shows no Chinese`)
      assert.ok(overflow <= 0, `${name} (${lang}, ${viewport.width} px) scrolls sideways by ${overflow}px`)
      assert.deepEqual(cut, [], `${name} (${lang}, ${viewport.width} px) cuts placeholders off`)
    }
    assertNoMissingKeys(page)
    if (lang === 'zh-CN') {
      await page.goto(`${moku.url}/drive/${sid}/`)
      await page.locator('[data-test=file-list]').waitFor()
      await checkpoint(page, 'languages', 'drive')
    }
    await context.close()
  })
}

test(`a folder of ${BIG} entries scrolls to its end`, async () => {
  await admin.ok('POST', '/matters', { body: { sid, name: 'Big', is_dir: true } })
  // SQLite sites answer some concurrent writes 500 "database is locked"
  // (a server fault on its owners' list); such a request is sent again.
  let locked = 0
  await inParallel(BIG, 8, async (i) => {
    const body = { sid, dir: 'Big/', name: entryName(i), is_dir: true }
    for (let attempt = 1; ; attempt++) {
      const { status, body: answer } = await admin.call('POST', '/matters', { body })
      if (status === 200 && answer.code === 0) return
      if (attempt === 5 || !/database is locked/.test(answer?.msg)) throw new Error(`POST /matters: ${status} ${JSON.stringify(answer)}`)
      locked += 1
    }
  })
  if (locked) console.log(`# ${locked} folder creations answered "database is locked" and were sent again`)

  const page = await signedInPage()
  await page.goto(`${moku.url}/drive/${sid}/Big`)
  const list = page.locator('[data-test=file-list]')
  await list.waitFor()
  await page.click('[data-test=sort-name]')
  // Pages of the listing arrive in the background: keep scrolling to the
  // bottom until the last entry is shown there as the last of all.
  await page.waitForFunction(
    ({ name, total }) => {
      const list = document.querySelector('[data-test=file-list]')
      list.scrollTo(0, list.scrollHeight)
      const row = document.querySelector(`[data-test=file-row][data-name="${name}"]`)
      return row?.getAttribute('aria-posinset') === String(total) && row.getBoundingClientRect().bottom <= list.getBoundingClientRect().bottom + 1
    },
    { name: entryName(BIG - 1), total: BIG },
    { polling: 250, timeout: 60000 },
  )
  const rows = await page.locator('[data-test=file-row]').count()
  assert.ok(rows < 200, `${rows} rows in the page for a windowed list`)
  await checkpoint(page, 'bigfolder', 'end')
  await page.context().close()
})
