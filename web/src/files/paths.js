// Folder paths as the server writes them: "" for the top level, otherwise
// "a/b/" (no leading slash, one trailing slash).

export function folderPath(segments) {
  const parts = (segments || []).filter((s) => s !== '' && s !== '.' && s !== '..')
  return parts.length ? `${parts.join('/')}/` : ''
}

export function pathSegments(dir) {
  return String(dir || '').split('/').filter(Boolean)
}

export function parentPath(dir) {
  return folderPath(pathSegments(dir).slice(0, -1))
}

// The full path of a listed matter: a folder's ends with "/".
export function matterPath(matter) {
  const path = `${matter.parent || ''}${matter.name}`
  return isFolder(matter) ? `${path}/` : path
}

export function isFolder(matter) {
  return Number(matter?.dirtype) > 0
}

// Breadcrumb steps: the top level, then each folder down to dir.
export function breadcrumbs(dir) {
  const segments = pathSegments(dir)
  return [{ name: '', dir: '' }, ...segments.map((name, i) => ({ name, dir: folderPath(segments.slice(0, i + 1)) }))]
}

// True when target is folder itself or inside it (a folder cannot move there).
export function isInside(target, folder) {
  return String(target).startsWith(folder)
}

export function splitName(name) {
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return [name, '']
  return [name.slice(0, dot), name.slice(dot)]
}

// "report.pdf" → "report (1).pdf", the first name not in taken (a Set).
export function uniqueName(name, taken) {
  if (!taken.has(name)) return name
  const [stem, ext] = splitName(name)
  for (let n = 1; ; n += 1) {
    const candidate = `${stem} (${n})${ext}`
    if (!taken.has(candidate)) return candidate
  }
}

// What a file name may not be (the server refuses the same).
export function invalidName(name) {
  const text = String(name ?? '').trim()
  if (!text) return 'empty'
  if (text === '.' || text === '..') return 'dots'
  if (/[/\\]/.test(text)) return 'slash'
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f-\u009f]/.test(text)) return 'control'
  return ''
}
