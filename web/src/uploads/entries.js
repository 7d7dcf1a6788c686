// Files with their paths relative to where they were dropped or picked:
// [{ file, path }] where path is "folder/sub/name.ext" or just "name.ext".

export function entriesFromFiles(fileList) {
  return [...fileList].map((file) => ({ file, path: file.webkitRelativePath || file.name }))
}

// A drop may hold folder trees; walk them through the entry API.
export async function entriesFromDrop(dataTransfer) {
  const roots = [...(dataTransfer.items || [])]
    .filter((item) => item.kind === 'file')
    .map((item) => item.webkitGetAsEntry?.())
  if (!roots.length || roots.some((r) => !r)) return entriesFromFiles(dataTransfer.files || [])
  const out = []
  for (const root of roots) await walk(root, '', out)
  return out
}

async function walk(entry, prefix, out) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject))
    out.push({ file, path: `${prefix}${entry.name}` })
    return
  }
  const reader = entry.createReader()
  // readEntries hands out a directory in batches until it answers none.
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject))
    if (!batch.length) break
    for (const child of batch) await walk(child, `${prefix}${entry.name}/`, out)
  }
}
