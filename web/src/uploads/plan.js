import { folderPath, pathSegments, uniqueName } from '../files/paths.js'

// Before any byte moves: where each file goes, which folders must be made
// (parents first; existing ones are reused, so an uploaded folder merges into
// one of the same name), which names clash, and whether the quota holds.
//
// entries: [{ file, path }] with path relative to the target folder
//          ("photos/2024/a.jpg", or just "a.jpg").
// listNames(dir) → Map(name → matter) of an existing folder, or null when it
//          does not exist.

export async function planUpload({ entries, dir, listNames, quota }) {
  const folders = [] // paths to create, parents first
  const known = new Map() // folder path → Map of names, null when it will be new
  const lookup = async (path) => {
    if (!known.has(path)) known.set(path, await listNames(path))
    return known.get(path)
  }
  await lookup(dir)

  const files = []
  for (const { file, path } of entries) {
    const parts = pathSegments(path)
    const name = parts.pop()
    let current = dir
    for (const part of parts) {
      const child = folderPath([...pathSegments(current), part])
      const parentNames = known.get(current)
      const exists = !!parentNames?.get(part) && Number(parentNames.get(part).dirtype) > 0
      if (!known.has(child)) {
        if (exists) await lookup(child)
        else {
          known.set(child, null)
          folders.push({ dir: current, name: part, path: child })
        }
      }
      current = child
    }
    const existing = known.get(current)?.get(name) || null
    files.push({ file, dir: current, name, size: file.size, type: file.type || '', conflict: existing })
  }

  const total = files.reduce((sum, f) => sum + f.size, 0)
  const free = quota ? Math.max(0, quota.max - quota.used) : Infinity
  return { folders, files, total, overQuota: quota ? total >= free && total > 0 : false, free, known }
}

// decide(file) → 'replace' | 'keep' | 'skip' for each clashing file.
// Returns the upload specs: a kept copy gets a free name, a replacement
// names the file it replaces, a skipped file is left out.
export function resolveConflicts(plan, decide) {
  const taken = new Map() // dir → Set of names in use
  const namesIn = (dir) => {
    if (!taken.has(dir)) taken.set(dir, new Set(plan.known.get(dir)?.keys() || []))
    return taken.get(dir)
  }
  const specs = []
  for (const item of plan.files) {
    const names = namesIn(item.dir)
    const spec = { file: item.file, dir: item.dir, name: item.name, size: item.size, type: item.type }
    if (item.conflict) {
      const choice = decide(item)
      if (choice === 'skip') continue
      if (choice === 'replace' && Number(item.conflict.dirtype) === 0) spec.replaces = item.conflict.alias
      else spec.name = uniqueName(item.name, names)
    } else if (names.has(item.name)) {
      spec.name = uniqueName(item.name, names) // two dropped files of one name
    }
    names.add(spec.name)
    specs.push(spec)
  }
  return specs
}

export const conflictsOf = (plan) => plan.files.filter((f) => f.conflict)
