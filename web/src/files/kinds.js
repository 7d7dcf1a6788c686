import { isFolder } from './paths.js'

// What a file is, for its icon and how it previews. SVG counts as an image
// and is only ever shown through <img>, where its scripts cannot run.
const TEXT_EXT = /\.(txt|log|csv|tsv|json|xml|ya?ml|toml|ini|conf|cfg|env|sh|bash|zsh|py|rb|go|rs|c|h|cc|cpp|hpp|java|kt|js|mjs|cjs|ts|tsx|jsx|vue|css|scss|less|html?|sql|php|pl|lua|swift|dart|r|m|gradle|properties|diff|patch|gitignore|dockerfile|makefile)$/i
const MARKDOWN_EXT = /\.(md|markdown)$/i
const ARCHIVE_EXT = /\.(zip|rar|7z|tar|gz|tgz|bz2|xz|zst)$/i

export function kindOf(matter) {
  if (isFolder(matter)) return 'folder'
  const type = String(matter.type || '').toLowerCase()
  const name = String(matter.name || '')
  if (MARKDOWN_EXT.test(name) || type === 'text/markdown') return 'markdown'
  if (type.startsWith('image/') || /\.(png|jpe?g|gif|webp|bmp|avif|svg|ico)$/i.test(name)) return 'image'
  if (type.startsWith('video/') || /\.(mp4|webm|ogv|mov|m4v)$/i.test(name)) return 'video'
  if (type.startsWith('audio/') || /\.(mp3|wav|ogg|oga|m4a|flac|aac|opus)$/i.test(name)) return 'audio'
  if (type === 'application/pdf' || /\.pdf$/i.test(name)) return 'pdf'
  if (ARCHIVE_EXT.test(name)) return 'archive'
  if (type.startsWith('text/') || TEXT_EXT.test(name) || /json|xml|javascript|yaml|x-sh/.test(type)) return 'text'
  return 'other'
}

export const PREVIEWABLE = new Set(['image', 'video', 'audio', 'pdf', 'text', 'markdown'])
export const canPreview = (matter) => PREVIEWABLE.has(kindOf(matter))
