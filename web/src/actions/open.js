import { FolderOpened } from '@element-plus/icons-vue'
import { isFolder } from '../files/paths.js'

export default {
  id: 'open',
  label: 'actions.open',
  icon: FolderOpened,
  shortcut: 'Enter',
  order: 10,
  toolbar: false,
  when: ({ items }) => items.length === 1,
  run: ({ items, ui }) => (isFolder(items[0]) ? ui.openFolder(items[0]) : ui.preview(items[0])),
}
