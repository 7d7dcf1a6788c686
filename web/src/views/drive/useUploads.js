import { onBeforeUnmount, ref } from 'vue'
import { createFolder } from '../../api/files.js'
import { session, loadUser } from '../../session.js'
import { formatSize } from '../../format.js'
import { planUpload, resolveConflicts, conflictsOf } from '../../uploads/plan.js'
import { entriesFromFiles, entriesFromDrop } from '../../uploads/entries.js'
import { uploads } from '../../uploads/uploader.js'
import { folderNames } from './useListing.js'

// The drive page's side of uploading: gather files from the button, the
// folder picker or a drop; check quota and names before any byte moves;
// make the missing folders; hand the files to the shared queue.
export function useUploads({ sid, dir, t, ui, fileInput, folderInput, conflicts, listing, refresh }) {
  const dragging = ref(false)
  let depth = 0

  // A file an interrupted upload was sending resumes it where it was going;
  // the others are planned for this folder.
  async function startUpload(chosen) {
    const entries = chosen.filter((entry) => !uploads.resumeWith(entry.file))
    if (!entries.length) return
    const target = dir.value
    const storage = sid.value
    await loadUser()
    const quota = session.user?.storage?.max ? session.user.storage : null
    const plan = await planUpload({
      entries,
      dir: target,
      listNames: (path) => (path === target && listing.complete.value ? namesOnScreen() : folderNames(storage, path)),
      quota,
    })
    if (plan.overQuota) {
      return ui.error({ status: 400, message: t('upload.overQuota', { size: formatSize(plan.total), free: formatSize(plan.free) }) })
    }
    const clashing = conflictsOf(plan)
    const decisions = clashing.length ? await conflicts.value.ask(clashing) : new Map()
    const specs = resolveConflicts(plan, (item) => decisions.get(item.file) || 'skip')
    for (const folder of plan.folders) {
      const { error } = await createFolder({ sid: storage, dir: folder.dir, name: folder.name })
      if (error) return ui.error(error)
    }
    if (plan.folders.length) refresh()
    uploads.add(specs.map((spec) => ({ ...spec, sid: storage })))
  }

  function namesOnScreen() {
    return new Map(listing.items.value.map((m) => [m.name, m]))
  }

  // Finished files show up in the folder on screen, in batches.
  let pendingRefresh = null
  const stop = uploads.onFinished((task) => {
    if (task.sid !== sid.value || task.dir !== dir.value) return loadUserSoon()
    clearTimeout(pendingRefresh)
    pendingRefresh = setTimeout(refresh, 600)
  })
  let pendingUser = null
  function loadUserSoon() {
    clearTimeout(pendingUser)
    pendingUser = setTimeout(loadUser, 1000)
  }
  onBeforeUnmount(() => {
    stop()
    clearTimeout(pendingRefresh)
    clearTimeout(pendingUser)
  })

  function chooseUpload(kind) {
    ;(kind === 'folder' ? folderInput : fileInput).value.click()
  }

  function onPicked(event) {
    const entries = entriesFromFiles(event.target.files || [])
    event.target.value = ''
    startUpload(entries)
  }

  const carriesFiles = (event) => [...(event.dataTransfer?.types || [])].includes('Files')

  function onDragEnter(event) {
    if (!carriesFiles(event)) return
    depth += 1
    dragging.value = true
  }
  function onDragLeave() {
    depth = Math.max(0, depth - 1)
    if (!depth) dragging.value = false
  }
  async function onDrop(event) {
    depth = 0
    dragging.value = false
    if (!carriesFiles(event)) return
    startUpload(await entriesFromDrop(event.dataTransfer))
  }

  return { startUpload, chooseUpload, onPicked, dragging, onDragEnter, onDragLeave, onDrop }
}
