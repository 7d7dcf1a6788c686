import { View, Hide } from '@element-plus/icons-vue'
import { setOpenness } from '../api/files.js'

const allPublic = (items) => items.every((m) => m.ispublic === 1)

export default {
  id: 'openness',
  label: ({ items }) => (allPublic(items) ? 'actions.makePrivate' : 'actions.makePublic'),
  icon: ({ items }) => (allPublic(items) ? Hide : View),
  order: 60,
  when: ({ items }) => items.length > 0,
  async run({ items, ui, listing }) {
    const value = allPublic(items) ? 0 : 1
    await ui.bulk(items, async (m) => {
      const result = await setOpenness(m.alias, value)
      if (!result.error) listing.update(m.alias, { ispublic: value })
      return result
    }, 'actions.updating')
  },
}
