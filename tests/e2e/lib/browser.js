// Debian's chromium driven by playwright-core, with pages set up for
// repeatable pictures: fixed viewport, time zone and clock, no motion.
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

const CHROMIUM = process.env.MOKU_CHROMIUM || '/usr/bin/chromium'
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Containers often give /dev/shm too little room for the renderer.
  '--disable-dev-shm-usage',
]
export const PINNED_TIME = new Date('2026-03-14T09:30:00Z')
export const DESKTOP = { width: 1280, height: 800 }
export const PHONE = { width: 390, height: 844 }

// Transitions and carets still move under reduced motion in some widgets.
const STILL = `*, *::before, *::after {
  transition: none !important; animation: none !important; caret-color: transparent !important;
}`

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true })
}

// A context as one person's browser: language, colour scheme and size.
export async function newContext(browser, { lang = 'en', theme = 'light', viewport = DESKTOP } = {}) {
  const context = await browser.newContext({
    viewport,
    locale: lang,
    colorScheme: theme,
    reducedMotion: 'reduce',
    timezoneId: 'UTC',
    deviceScaleFactor: 1,
  })
  context.setDefaultTimeout(30000)
  context.setDefaultNavigationTimeout(30000)
  return context
}

// A browser with one person's page open in it; close the browser to end.
export async function openBrowser(options) {
  const browser = await launch()
  const context = await newContext(browser, options)
  return { browser, context, page: await newPage(context) }
}

// A page with the clock pinned and every console complaint recorded, so a
// journey can assert that none was a missing translation.
export async function newPage(context) {
  const page = await context.newPage()
  await page.clock.install({ time: PINNED_TIME })
  await page.addInitScript((css) => {
    addEventListener('DOMContentLoaded', () => {
      const style = document.createElement('style')
      style.textContent = css
      document.head.append(style)
    })
  }, STILL)
  page.complaints = []
  page.on('console', (message) => {
    if (message.type() === 'warning' || message.type() === 'error') page.complaints.push(message.text())
  })
  page.on('pageerror', (error) => page.complaints.push(`page error: ${error.message}`))
  return page
}

// The application reports a key missing in the page's language, or in
// English behind it, as "[intlify] Not found 'x' key in 'zh-CN' locale …".
export function assertNoMissingKeys(page) {
  const missing = page.complaints.filter((text) => /intlify|not found '.*' key/i.test(text))
  assert.deepEqual(missing, [], 'translations missing')
}

// Uncaught exceptions in the page are faults whatever the page shows.
export function assertNoPageErrors(page) {
  assert.deepEqual(page.complaints.filter((text) => text.startsWith('page error:')), [], 'uncaught errors in the page')
}

export async function setTheme(page, theme) {
  await page.emulateMedia({ colorScheme: theme })
  await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark')
}
