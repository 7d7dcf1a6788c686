// The queue's records in IndexedDB, so a reload can list what was cut short.
// Records hold no bytes: a file has to be chosen again to retry.
const DB_NAME = 'moku-uploads'
const STORE = 'tasks'

function open() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1)
    request.onupgradeneeded = () => request.result.createObjectStore(STORE, { keyPath: 'id' })
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error)
  })
}

export function indexedStore() {
  let db = null
  const ready = () => (db ??= open())
  const run = async (mode, work) => {
    try {
      const handle = await ready()
      return await new Promise((resolve, reject) => {
        const tx = handle.transaction(STORE, mode)
        const request = work(tx.objectStore(STORE))
        tx.oncomplete = () => resolve(request?.result)
        tx.onerror = () => reject(tx.error)
      })
    } catch {
      return undefined // private windows may refuse storage; uploads go on without it
    }
  }
  return {
    save: (record) => run('readwrite', (store) => store.put(record)),
    remove: (id) => run('readwrite', (store) => store.delete(id)),
    all: async () => (await run('readonly', (store) => store.getAll())) || [],
  }
}
