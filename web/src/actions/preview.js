import { Picture } from '@element-plus/icons-vue'
import { isFolder } from '../files/paths.js'

export default {
  id: 'preview',
  label: 'actions.preview',
  icon: Picture,
  order: 15,
  when: ({ items }) => items.length === 1 && !isFolder(items[0]),
  run: ({ items, ui }) => ui.preview(items[0]),
}
