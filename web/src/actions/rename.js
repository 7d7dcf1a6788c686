import { EditPen } from '@element-plus/icons-vue'
import { renameFile } from '../api/files.js'
import { invalidName } from '../files/paths.js'

export default {
  id: 'rename',
  label: 'actions.rename',
  icon: EditPen,
  shortcut: 'F2',
  order: 30,
  when: ({ items }) => items.length === 1,
  async run({ items, ui, t, listing }) {
    const [item] = items
    const name = await ui.prompt(t('actions.renameTitle'), item.name, (value) => !invalidName(value) || t('actions.badName'))
    if (name === null || name.trim() === item.name) return
    const { error } = await renameFile(item.alias, name.trim())
    if (error) return ui.error(error)
    listing.update(item.alias, { name: name.trim() })
  },
}
