import { Share } from '@element-plus/icons-vue'

export default {
  id: 'share',
  label: 'actions.share',
  icon: Share,
  order: 50,
  when: ({ items }) => items.length === 1,
  async run({ items }) {
    const { openShareDialog } = await import('../views/shares/openShareDialog.js')
    openShareDialog(items[0])
  },
}
