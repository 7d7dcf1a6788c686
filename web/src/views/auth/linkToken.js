// The mailed activation and reset links end in padded URL-safe Base64 of
// "<e-mail>|torvi|<token>"; the API wants the token alone.
const SEPARATOR = '|torvi|'

export function linkToken(code) {
  let text
  try {
    const base64 = String(code).replace(/-/g, '+').replace(/_/g, '/')
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return ''
  }
  const at = text.lastIndexOf(SEPARATOR)
  return at < 0 ? '' : text.slice(at + SEPARATOR.length)
}
