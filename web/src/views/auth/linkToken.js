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

// The server refuses a mailed token as it would a session ("token valid
// failed: …", or "token is required" when the link held none); on the link's
// own page that means the link is bad, not the reader's session.
const LINK_REFUSALS = [/^token valid failed/, /^token is required$/]

export function linkRefusal(error) {
  if (!error || !LINK_REFUSALS.some((pattern) => pattern.test(error.message))) return error
  return { ...error, key: 'errors.linkInvalid' }
}
