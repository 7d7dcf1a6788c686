// Only a path inside this application is a place to come back to.
export function safeRedirect(value, fallback = '/') {
  const text = Array.isArray(value) ? value[0] : value
  if (typeof text !== 'string' || !text.startsWith('/') || text.startsWith('//') || text.startsWith('/\\')) return fallback
  return text
}
