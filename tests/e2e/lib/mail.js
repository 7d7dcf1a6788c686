// Mail the SMTP test peer received: one JSON file per message in its
// maildir, holding the envelope and the raw text.
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { peerEnv, waitFor } from './moku.js'

// The raw text, with quoted-printable and base64 bodies decoded beside it,
// so a link is found however the message was encoded.
function readable(raw) {
  const quoted = raw.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)))
  const blocks = raw
    .split(/\r?\n\r?\n/)
    .filter((block) => /^[A-Za-z0-9+/=\r\n]{16,}$/.test(block.trim()))
    .map((block) => Buffer.from(block.replace(/\s+/g, ''), 'base64').toString('utf8'))
  return [raw, quoted, ...blocks].join('\n').replace(/&amp;/g, '&')
}

function messagesTo(address) {
  const dir = peerEnv('smtp').SMTP_MAILDIR
  return readdirSync(dir)
    .filter((f) => f.endsWith('.json') && !f.startsWith('.'))
    .sort()
    .map((f) => JSON.parse(readFileSync(path.join(dir, f), 'utf8')))
    .filter((m) => m.rcpt_tos.includes(address))
}

// Waits for a mail to `address` carrying a link that contains `part`.
export function mailedLink(address, part) {
  return waitFor(async () => {
    for (const message of messagesTo(address).reverse()) {
      const link = readable(message.data).match(new RegExp(`https?://[^\\s"'<>]*${part}[^\\s"'<>]*`))
      if (link) return link[0]
    }
    return null
  }, `a mail to ${address} with a ${part} link`)
}

// Site mail through the peer's port that needs neither TLS nor a login,
// which the server allows on loopback.
export function mailSettings() {
  const smtp = peerEnv('smtp')
  return { address: `${smtp.SMTP_HOST}:${smtp.SMTP_OPEN_PORT}`, username: '', password: '', sender: 'Moku', enabled: true }
}
