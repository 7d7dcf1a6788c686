// Accessibility scans with axe-core, in the light and the dark theme.
import assert from 'node:assert/strict'
import { AxeBuilder } from '@axe-core/playwright'
import { setTheme } from './browser.js'

const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']

// Each offending element once: "rule selector: why".
function offences(violations) {
  return violations.flatMap((v) =>
    v.nodes.map((n) => ({ rule: v.id, target: n.target.join(' '), why: `${v.help}; ${n.failureSummary?.split('\n').slice(1, 2).join(' ').trim()}` })),
  )
}

export async function assertAccessible(page, where) {
  const { violations } = await new AxeBuilder({ page }).withTags(TAGS).analyze()
  const found = offences(violations)
  if (process.env.MOKU_E2E_A11Y_LOG) {
    for (const o of found) console.log(`# A11Y ${where}: ${o.rule} ${o.target}: ${o.why}`)
    return
  }
  assert.deepEqual(found.map((o) => `${o.rule} ${o.target}: ${o.why}`), [], `${where}: accessibility violations`)
}

// Scans the page as it stands in both themes, and leaves it in `back`.
export async function assertAccessibleInBothThemes(page, where, back = 'light') {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme)
    await assertAccessible(page, `${where} (${theme})`)
  }
  await setTheme(page, back)
}
