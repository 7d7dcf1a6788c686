import { moveFile, copyFile } from '../api/files.js'
import { isFolder, matterPath, isInside } from '../files/paths.js'

// Moves or copies items into a folder one by one, showing "n of m".
// Not an action itself: move-to, copy-to and paste share it.
export async function transfer(ctx, mode, items, target) {
  const { ui, t } = ctx
  const movable = items.filter((m) => m.parent !== target || mode === 'copy')
  const blocked = movable.find((m) => isFolder(m) && isInside(target, matterPath(m)))
  if (blocked) return ui.error({ status: 400, message: t('actions.intoItself', { name: blocked.name }) })
  const call = mode === 'move' ? (m) => moveFile(m.alias, target) : (m) => copyFile(m.alias, target)
  const label = mode === 'move' ? 'actions.moving' : 'actions.copying'
  await ui.bulk(movable, call, label)
  await ctx.refresh()
}
