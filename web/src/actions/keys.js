// Shortcuts are written like "Mod+C", "Delete", "F2"; Mod is Ctrl, or Cmd
// on a Mac.
export function matchesShortcut(event, shortcut, isMac = false) {
  if (!shortcut) return false
  const parts = shortcut.split('+')
  const key = parts.pop()
  const wantMod = parts.includes('Mod')
  const hasMod = isMac ? event.metaKey : event.ctrlKey
  if (wantMod !== hasMod) return false
  if (parts.includes('Shift') !== event.shiftKey) return false
  if (parts.includes('Alt') !== event.altKey) return false
  return event.key.length === 1 ? event.key.toLowerCase() === key.toLowerCase() : event.key === key
}

// Keys typed into a text field belong to the field.
export function isTextInput(target) {
  if (!target) return false
  const tag = target.tagName
  if (tag === 'TEXTAREA' || target.isContentEditable) return true
  if (tag !== 'INPUT') return false
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color'].includes(target.type)
}

export function shortcutLabel(shortcut, isMac = false) {
  return shortcut ? shortcut.replace('Mod', isMac ? '⌘' : 'Ctrl') : ''
}
