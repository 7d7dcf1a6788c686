import { Scissor } from '@element-plus/icons-vue'

export default {
  id: 'cut',
  label: 'actions.cut',
  icon: Scissor,
  shortcut: 'Mod+X',
  order: 40,
  toolbar: false,
  when: ({ items }) => items.length > 0,
  run: ({ items, clipboard, ui, t }) => {
    clipboard.set('move', items)
    ui.toast(t('actions.cutDone', { n: items.length }))
  },
}
