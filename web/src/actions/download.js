import { Download } from '@element-plus/icons-vue'
import { isFolder } from '../files/paths.js'

export default {
  id: 'download',
  label: 'actions.download',
  icon: Download,
  order: 20,
  when: ({ items }) => items.length > 0 && items.every((m) => !isFolder(m)),
  run: ({ items, ui }) => items.forEach((m) => ui.download(m)),
}
