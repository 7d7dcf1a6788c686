import { shallowRef } from 'vue'
import { UploadQueue } from './queue.js'
import { browserTransport } from './transport.js'
import { indexedStore } from './store.js'

// One queue for the whole page. The queue notifies at most once per
// animation frame; each notification replaces the snapshot Vue renders from.
export const uploads = new UploadQueue({
  transport: browserTransport,
  store: indexedStore(),
  concurrency: 4,
  schedule: (fn) => requestAnimationFrame(fn),
})

const snapshot = () => ({ tasks: uploads.tasks.map((task) => ({ ...task })), summary: uploads.summary() })
export const uploadState = shallowRef(snapshot())
uploads.subscribe(() => (uploadState.value = snapshot()))
uploads.restore()
