import { matchesShortcut } from './keys.js'

// Every file action is a module in this folder exporting one definition:
// { id, label, icon, shortcut, order, menu, toolbar, when(ctx), run(ctx) }.
// The toolbar, the context menu and the keyboard all read this list.
const modules = import.meta.glob(['./*.js', '!./index.js', '!./keys.js', '!./transfer.js'], { eager: true, import: 'default' })

export const ACTIONS = Object.values(modules)
  .filter(Boolean)
  .sort((a, b) => (a.order ?? 100) - (b.order ?? 100))

export const available = (ctx, place) => ACTIONS.filter((a) => (!place || a[place] !== false) && a.when(ctx))

export function actionForKey(event, ctx, isMac) {
  return ACTIONS.find((a) => matchesShortcut(event, a.shortcut, isMac) && a.when(ctx))
}
