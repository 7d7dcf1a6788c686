import { shallowRef, triggerRef } from 'vue'
import { UploadQueue } from './queue.js'
import { browserTransport } from './transport.js'
import { indexedStore } from './store.js'

// One queue for the whole page, with a view of it that Vue follows:
// the queue notifies at most once per animation frame.
export const uploads = new UploadQueue({
  transport: browserTransport,
  store: indexedStore(),
  concurrency: 4,
  schedule: (fn) => requestAnimationFrame(fn),
})

export const uploadView = shallowRef(uploads)
uploads.subscribe(() => triggerRef(uploadView))
uploads.restore()
