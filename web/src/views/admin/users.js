// Plain helpers of the user administration page.

const UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 }

// "10 GB", "1.5gb", "512 MB", "2048" (bytes) → bytes, or null when unreadable.
export function parseSize(text) {
  const match = /^\s*(\d+(?:\.\d+)?)\s*([kmgt]?b?)?\s*$/i.exec(String(text ?? ''))
  if (!match) return null
  let unit = (match[2] || 'B').toUpperCase()
  if (unit.length === 1 && unit !== 'B') unit += 'B'
  const bytes = Math.round(Number(match[1]) * UNITS[unit])
  return Number.isSafeInteger(bytes) && bytes > 0 ? bytes : null
}

// The user list names statuses and roles by fixed display texts.
const STATUS_TEXTS = { 未激活: 'inactive', 已激活: 'active', 已禁用: 'disabled' }
const ROLE_TEXTS = { 管理员: 'admin', 注册用户: 'member', 游客: 'guest' }

export const statusKey = (user) => STATUS_TEXTS[user.status] || 'unknown'
export const roleKey = (user) => ROLE_TEXTS[user.role] || 'unknown'

// Status codes the API takes: 1 active, 2 disabled.
export const STATUS_CODES = { active: 1, disabled: 2 }

export function quotaPercent(storage) {
  const max = Number(storage?.max) || 0
  if (!max) return 0
  return Math.min(100, Math.round(((Number(storage.used) || 0) / max) * 100))
}
