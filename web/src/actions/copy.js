import { CopyDocument } from '@element-plus/icons-vue'

export default {
  id: 'copy',
  label: 'actions.copy',
  icon: CopyDocument,
  shortcut: 'Mod+C',
  order: 41,
  toolbar: false,
  when: ({ items }) => items.length > 0,
  run: ({ items, clipboard, ui, t }) => {
    clipboard.set('copy', items)
    ui.toast(t('actions.copyDone', { n: items.length }))
  },
}
