// A newcomer signs up, activates the account from the mailed link, and
// gives a program an API key that trades for a bearer token.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { addStorage, installSite, startMoku } from '../lib/moku.js'
import { openBrowser } from '../lib/browser.js'
import { signIn } from '../lib/app.js'
import { mailedLink, mailSettings } from '../lib/mail.js'
import { checkpoint, shot } from '../lib/shots.js'

const MEMBER = { email: `newcomer-${process.pid}-${Date.now()}@moku.test`, password: 'newcomer-password' }
let moku, browser, context, page, admin, sid

before(async () => {
  moku = await startMoku()
  admin = await installSite(moku)
  sid = await addStorage(admin, 'peer')
  await admin.ok('PUT', '/system/options/core.email', { body: mailSettings() })
  const site = await admin.ok('GET', '/system/options/core.site')
  await admin.ok('PUT', '/system/options/core.site', { body: { ...site, invite_required: false } })
  ;({ browser, context, page } = await openBrowser())
})

after(async () => {
  await browser?.close()
  await moku?.stop()
})

test('sign-up is activated by the mailed link', async () => {
  await page.goto(`${moku.url}/signup`)
  await page.fill('[data-test=signup-email]', MEMBER.email)
  await page.fill('[data-test=signup-password]', MEMBER.password)
  await shot(page, 'signup', 'form')
  await page.click('[data-test=signup-submit]')
  await page.locator('[data-test=signup-done]').waitFor()
  await checkpoint(page, 'signup', 'mailed')

  const link = await mailedLink(MEMBER.email, '/u/signin/')
  assert.ok(link.startsWith(`${moku.url}/u/signin/`), link)
  await page.goto(link)
  await page.locator('[data-test=activate-done], [data-test=error]').first().waitFor()
  const refusal = page.locator('[data-test=error]')
  assert.equal(await refusal.count(), 0, `activation refused: ${await refusal.first().textContent().catch(() => '')}`)
  await checkpoint(page, 'signup', 'activated')
  await page.click('[data-test=activate-signin]')
  await signIn(page, MEMBER, `**/drive/${sid}/`)
  await page.locator('[data-test=empty]').waitFor()
  assert.equal(await page.locator('[data-test=nav-admin]').count(), 0)
  await shot(page, 'signup', 'drive')
})

test('a used or forged mailed link says so in words', async () => {
  const used = new URL(await mailedLink(MEMBER.email, '/u/signin/')).pathname
  const forged = Buffer.from(`${MEMBER.email}|torvi|not-a-token`).toString('base64url')
  const cases = [
    { path: used, says: 'This account is already active.' },
    { path: `/u/signin/${forged}`, says: 'This link is invalid or has expired.' },
    { path: `/u/password-reset/${forged}`, says: 'This link is invalid or has expired.', reset: true },
  ]
  for (const { path, says, reset } of cases) {
    await page.goto(`${moku.url}${path}`)
    if (reset) {
      await page.fill('[data-test=reset-password]', 'another-password')
      await page.fill('[data-test=reset-repeat]', 'another-password')
      await page.click('[data-test=reset-submit]')
    }
    assert.equal((await page.locator('[data-test=error]').textContent()).trim(), says, path)
  }
  await checkpoint(page, 'links', 'refused')
})

test('an API key from the account page trades for a bearer token that lists files', async () => {
  const holder = { email: `keys-${process.pid}@moku.test`, password: 'keys-password' }
  await admin.ok('POST', '/users', { body: { ...holder, roles: 'member' } })
  await context.clearCookies()
  await page.goto(`${moku.url}/signin`)
  await signIn(page, holder, `**/drive/${sid}/`)
  await page.locator('[data-test=empty]').waitFor()
  await page.goto(`${moku.url}/account/keys`)
  await page.locator('[data-test=keys-page]').waitFor()
  await page.fill('[data-test=key-name]', 'backup')
  await page.click('[data-test=key-create]')
  const dialog = page.locator('[data-test=key-secret-dialog]')
  await dialog.waitFor()
  const access = (await page.textContent('[data-test=key-new-access]')).trim()
  const secret = (await page.textContent('[data-test=key-new-secret]')).trim()
  assert.match(await page.textContent('[data-test=key-curl]'), new RegExp(`-u ${access}:${secret} .*/api/tokens`))
  await checkpoint(page, 'keys', 'secret')
  await page.click('[data-test=key-secret-done]')
  await page.locator('[data-test=key-row][data-name=backup]').waitFor()
  await shot(page, 'keys', 'list')

  // What the page's curl line does, from outside the browser.
  const answer = await fetch(`${moku.url}/api/tokens`, {
    method: 'POST',
    headers: { Authorization: `Basic ${Buffer.from(`${access}:${secret}`).toString('base64')}`, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'grant_type=client_credentials',
  })
  assert.equal(answer.status, 200)
  const grant = await answer.json()
  assert.equal(grant.token_type?.toLowerCase(), 'bearer')
  const program = async (method, route, body) => {
    const reply = await fetch(`${moku.url}/api${route}`, {
      method,
      headers: { Authorization: `Bearer ${grant.access_token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body && JSON.stringify(body),
    })
    return reply.json()
  }
  const made = await program('POST', '/matters', { sid, name: 'made-by-a-program', is_dir: true })
  assert.equal(made.code, 0, JSON.stringify(made))
  const listed = await program('GET', `/matters?sid=${sid}`)
  assert.equal(listed.code, 0, JSON.stringify(listed))
  assert.deepEqual(listed.data.list.map((m) => m.name), ['made-by-a-program'])

  await page.goto(`${moku.url}/drive/${sid}/`)
  await page.locator('[data-test=file-row][data-name=made-by-a-program]').waitFor()
})
