// Site options are whole objects that a save replaces: a form changes the
// members it shows and keeps every other member as it was stored. Empty
// values of optional members are left out rather than stored empty.
export function mergeOption(stored, form, optional = []) {
  const next = { ...(stored || {}), ...form }
  for (const key of optional) {
    if (typeof next[key] === 'string' && !next[key].trim()) delete next[key]
  }
  return next
}

// "host:port" with a port from 1 to 65535.
export function validAddress(address) {
  const match = /^(.+):(\d{1,5})$/.exec(String(address || '').trim())
  return !!match && Number(match[2]) >= 1 && Number(match[2]) <= 65535
}
