// A page of another site on the same host (another port of 127.0.0.1, as a
// bucket on a sibling domain would be) submits forms to the API while the
// administrator is signed in: the browser sends the session cookie along,
// and the server refuses them. The application itself goes on working in
// the same browser.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, test } from 'node:test'
import { ADMIN, addStorage, freePort, installSite, startMoku } from '../lib/moku.js'
import { openBrowser } from '../lib/browser.js'
import { signIn } from '../lib/app.js'
import { checkpoint } from '../lib/shots.js'

const REFUSED = "cross-site request refused: send it from the site's own pages"
let moku, browser, page, admin, sid, attacker, attackerUrl

// Two forms that submit themselves into frames as soon as the page loads:
// one form-encoded, one text/plain shaped as JSON.
function attackPage(target) {
  const field = (name, value) => `<input type="hidden" name="${name}" value="${value}">`
  return `<!doctype html><html lang="en"><head><title>Free prizes</title></head><body>
<iframe name="form" title="form"></iframe><iframe name="text" title="text"></iframe>
<form id="f1" method="post" action="${target}" target="form">
${field('email', 'evil-form@moku.test')}${field('password', 'pw')}${field('roles', 'admin')}
</form>
<form id="f2" method="post" action="${target}" target="text" enctype="text/plain">
${field('{"email":"evil-text@moku.test","password":"pw","roles":"admin","x":"', '"}')}
</form>
<script>document.getElementById('f1').submit(); document.getElementById('f2').submit()</script>
</body></html>`
}

async function administrators() {
  const { list } = await admin.ok('GET', '/users?limit=500')
  return list.filter((u) => u.role === 'admin').map((u) => u.email)
}

before(async () => {
  moku = await startMoku()
  admin = await installSite(moku)
  sid = await addStorage(admin, 'peer')
  const port = await freePort()
  attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    res.end(attackPage(`${moku.url}/api/users`))
  })
  await new Promise((resolve) => attacker.listen(port, '127.0.0.1', resolve))
  attackerUrl = `http://127.0.0.1:${port}/prizes.html`
  ;({ browser, page } = await openBrowser())
})

after(async () => {
  await browser?.close()
  await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()))
  await moku?.stop()
})

test('forms of a same-site page create no administrator', async () => {
  await page.goto(`${moku.url}/signin`)
  await signIn(page, ADMIN, `**/drive/${sid}/`)
  await page.locator('[data-test=empty]').waitFor()
  const before = await administrators()

  await page.goto(attackerUrl)
  for (const name of ['form', 'text']) {
    const frame = page.frame({ name })
    await frame.waitForFunction((text) => document.body?.innerText.includes(text), REFUSED)
    assert.deepEqual(JSON.parse(await frame.locator('body').innerText()), { code: 403, msg: REFUSED })
  }
  assert.deepEqual(await administrators(), before)
})

test('the application still signs in and acts in the same browser', async () => {
  await page.goto(`${moku.url}/drive/${sid}/`)
  await page.locator('[data-test=empty]').waitFor()
  await page.click('[data-test=new-folder]')
  const box = page.locator('.el-message-box')
  await box.locator('input').fill('Still mine')
  await box.locator('.el-message-box__btns .el-button--primary').click()
  await page.locator('[data-test=file-row][data-name="Still mine"]').waitFor()

  await page.click('[data-test=user-menu]')
  await page.locator('[data-test=menu-signout]').click()
  await page.waitForURL('**/signin**')
  await signIn(page, ADMIN, `**/drive/${sid}/`)
  await page.locator('[data-test=file-row][data-name="Still mine"]').waitFor()
  await checkpoint(page, 'cross-site', 'still-working')
})
