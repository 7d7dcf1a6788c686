// What a share looks like to the people it is handed to: its address, the
// text copied for them, and how long it lasts.

const DAY = 86400

// Lifetimes offered when a share is made, in seconds.
export const EXPIRY_CHOICES = [
  { key: 'day', seconds: DAY },
  { key: 'week', seconds: 7 * DAY },
  { key: 'month', seconds: 30 * DAY },
  { key: 'year', seconds: 365 * DAY },
]

export function shareLink(origin, alias) {
  return `${String(origin).replace(/\/+$/, '')}/s/${encodeURIComponent(alias)}`
}

// One text with everything a recipient needs: the address and, for a
// protected share, its extraction code.
export function shareText(t, share, origin) {
  const link = shareLink(origin, share.alias)
  return share.secret ? t('shares.copyTextProtected', { link, secret: share.secret }) : t('shares.copyTextOpen', { link })
}

export function isExpired(share, now = Date.now()) {
  const end = Date.parse(share?.expire_at)
  return Number.isFinite(end) && end <= now
}

// Days left before a share expires, rounded up; 0 once it has expired.
export function daysLeft(share, now = Date.now()) {
  const end = Date.parse(share?.expire_at)
  if (!Number.isFinite(end) || end <= now) return 0
  return Math.ceil((end - now) / (DAY * 1000))
}

// A custom lifetime typed in days: whole days from 1 to 3650, else null.
export function customExpiry(days) {
  const n = Number(days)
  if (!Number.isInteger(n) || n < 1 || n > 3650) return null
  return n * DAY
}
