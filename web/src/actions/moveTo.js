import { Rank } from '@element-plus/icons-vue'
import { transfer } from './transfer.js'

export default {
  id: 'move-to',
  label: 'actions.moveTo',
  icon: Rank,
  order: 50,
  when: ({ items }) => items.length > 0,
  async run(ctx) {
    const target = await ctx.ui.pickFolder(ctx.t('actions.moveTo'))
    if (target !== null) await transfer(ctx, 'move', ctx.items, target)
  },
}
