// Accessibility faults of the application that its owners know of and have
// yet to mend: { rule, target (a pattern over axe's selector), why }. A
// match is printed as a diagnostic instead of failing the journey; delete
// the entry once the page is mended, so it cannot come back unseen.
export const KNOWN_VIOLATIONS = [
  {
    rule: 'color-contrast',
    target: /\.el-step__title\.is-(wait|success)/,
    why: 'installation steps: Element Plus step titles in the light theme (#a8abb2 and #67c23a on #f5f7fa, about 2.1:1)',
  },
  {
    rule: 'color-contrast',
    target: /\.el-message__content/,
    why: 'success messages: Element Plus green on pale green in the light theme (#67c23a on #f0f9eb, about 2.1:1)',
  },
]
