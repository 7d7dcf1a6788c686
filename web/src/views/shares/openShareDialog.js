import { createApp } from 'vue'
import { i18n } from '../../i18n.js'
import { router } from '../../router.js'
import ShareDialog from './ShareDialog.vue'

// The share dialog is opened from actions, which live outside any page, so
// it gets an application of its own that leaves when the dialog closes.
export function openShareDialog(matter) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp(ShareDialog, {
    matter,
    onNavigate: (path) => router.push(path),
    onClosed: () => {
      app.unmount()
      host.remove()
    },
  })
  app.use(i18n)
  app.mount(host)
}
