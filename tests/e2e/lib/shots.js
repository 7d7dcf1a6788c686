// Screenshots for people to look at (the journeys assert on the DOM), named
// <journey>-<step>-<width>-<theme>-<lang>.png, with a contact sheet
// (index.html) beside them that lists every picture in the folder.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { ROOT } from './moku.js'
import { assertNoMissingKeys, assertNoPageErrors, setTheme } from './browser.js'
import { assertAccessible } from './a11y.js'

export const SHOT_DIR = process.env.MOKU_E2E_SCREENSHOTS || path.join(ROOT, 'build', 'e2e-screenshots')

// Each picture is also a check that no translation was missing so far.
export async function shot(page, journey, step) {
  assertNoMissingKeys(page)
  const { width } = page.viewportSize()
  const { theme, lang } = await page.evaluate(() => ({
    theme: document.documentElement.classList.contains('dark') ? 'dark' : 'light',
    lang: document.documentElement.lang || 'en',
  }))
  mkdirSync(SHOT_DIR, { recursive: true })
  const file = `${journey}-${step}-${width}-${theme}-${lang}.png`
  // Fonts first, so a picture never catches the fallback face.
  await page.evaluate(() => document.fonts.ready)
  await page.screenshot({ path: path.join(SHOT_DIR, file), animations: 'disabled', caret: 'hide' })
  writeContactSheet()
  return file
}

// A step worth a closer look: pictures and an accessibility scan in the
// light and the dark theme; the page is left light.
export async function checkpoint(page, journey, step) {
  assertNoPageErrors(page)
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme)
    await shot(page, journey, step)
    await assertAccessible(page, `${journey} ${step} (${theme})`)
  }
  await setTheme(page, 'light')
}

const escape = (text) => text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c])

export function writeContactSheet(dir = SHOT_DIR) {
  const files = readdirSync(dir).filter((f) => f.endsWith('.png')).sort()
  const journeys = new Map()
  for (const file of files) {
    const journey = file.split('-')[0]
    if (!journeys.has(journey)) journeys.set(journey, [])
    journeys.get(journey).push(file)
  }
  const sections = [...journeys].map(([journey, shots]) => `<section>
<h2>${escape(journey)}</h2>
<div class="sheet">
${shots.map((f) => `<figure><a href="${encodeURI(f)}"><img src="${encodeURI(f)}" loading="lazy" alt="${escape(f)}"></a><figcaption>${escape(f.slice(0, -4))}</figcaption></figure>`).join('\n')}
</div>
</section>`)
  writeFileSync(path.join(dir, 'index.html'), `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Moku browser journeys</title>
<style>
body { font: 14px system-ui, sans-serif; margin: 16px; background: #f4f4f5; color: #222; }
.sheet { display: flex; flex-wrap: wrap; gap: 12px; }
figure { margin: 0; background: #fff; padding: 6px; border: 1px solid #ddd; }
img { display: block; max-width: 320px; max-height: 400px; }
figcaption { font-size: 12px; margin-top: 4px; word-break: break-all; max-width: 320px; }
</style></head><body>
<h1>Moku browser journeys: ${files.length} screenshots</h1>
${sections.join('\n')}
</body></html>
`)
}
