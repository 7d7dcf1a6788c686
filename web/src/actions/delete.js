import { Delete } from '@element-plus/icons-vue'
import { deleteFile } from '../api/files.js'
import { listRecycle, recoverItem } from '../api/recycle.js'
import { rememberOrigins } from '../views/recycle/origins.js'

export default {
  id: 'delete',
  label: 'actions.delete',
  icon: Delete,
  shortcut: 'Delete',
  order: 90,
  danger: true,
  when: ({ items }) => items.length > 0,
  async run(ctx) {
    const { items, ui, t, listing, sid } = ctx
    const question = items.length === 1 ? t('actions.deleteOne', { name: items[0].name }) : t('actions.deleteMany', { n: items.length })
    if (!(await ui.confirm(question, t('actions.delete')))) return
    const done = await ui.bulk(items, (m) => deleteFile(m.alias), 'actions.deleting')
    listing.remove(done.map((m) => m.alias))
    rememberOrigins(done)
    ctx.afterChange?.()
    if (!done.length) return
    // Undo brings the items back out of the bin by their bin aliases.
    ui.undo(t('actions.deleted', { n: done.length }), async () => {
      const { data, error } = await listRecycle({ sid, limit: Math.max(100, done.length * 2) })
      if (error) return ui.error(error)
      const ids = new Set(done.map((m) => m.id))
      const entries = (data.list || []).filter((item) => ids.has(item.mid))
      await ui.bulk(entries, (item) => recoverItem(item.alias), 'actions.restoring')
      await ctx.refresh()
    })
  },
}
