import { DocumentAdd } from '@element-plus/icons-vue'
import { transfer } from './transfer.js'

export default {
  id: 'paste',
  label: 'actions.paste',
  icon: DocumentAdd,
  shortcut: 'Mod+V',
  order: 42,
  toolbar: false,
  when: ({ clipboard }) => clipboard.items.length > 0,
  async run(ctx) {
    const { mode, items } = ctx.clipboard
    await transfer(ctx, mode, items, ctx.dir)
    if (mode === 'move') ctx.clipboard.set('', [])
  },
}
