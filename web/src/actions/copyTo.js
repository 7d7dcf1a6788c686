import { DocumentCopy } from '@element-plus/icons-vue'
import { transfer } from './transfer.js'

export default {
  id: 'copy-to',
  label: 'actions.copyTo',
  icon: DocumentCopy,
  order: 51,
  when: ({ items }) => items.length > 0,
  async run(ctx) {
    const target = await ctx.ui.pickFolder(ctx.t('actions.copyTo'))
    if (target !== null) await transfer(ctx, 'copy', ctx.items, target)
  },
}
