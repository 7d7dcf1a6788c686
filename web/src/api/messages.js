// The server's refusals are fixed texts. This table names each one we know,
// so it can be shown in the reader's language; anything else is shown as sent.
const EXACT = {
  'system is not initialized': 'notInstalled',
  'access deny, should login': 'signedOut',
  'access deny': 'forbidden',
  'user not exist': 'userNotExist',
  'invalid password': 'invalidPassword',
  'account is not activated': 'notActivated',
  'account already activated': 'alreadyActivated',
  'ticket required': 'ticketRequired',
  'invalid ticket': 'invalidTicket',
  'email already exist': 'emailTaken',
  'email not exist': 'emailNotExist',
  'error password': 'wrongOldPassword',
  'user demo not allowed change password': 'demoPassword',
  'user not public': 'userNotPublic',
  'insufficient storage space': 'quotaExceeded',
  'base dir not exist': 'parentMissing',
  'dir already has the same name file': 'nameTaken',
  '没有文件所有权限': 'notOwner',
  'record not found': 'notFound',
  'matter not found': 'notFound',
  'datebase config already installed': 'alreadyInstalled',
  'installation code is missing or wrong: send the code the server printed at start (X-Setup-Code header or code query parameter)': 'setupCodeRefused',
  'the site address is not set: an administrator must set the url of the core.site option before mail can be sent': 'siteUrlMissing',
  'storage already exist': 'storageTaken',
  'storage not found': 'storageNotFound',
  'storage not exist': 'storageNotFound',
  'userKey not exist': 'keyNotFound',
  'share not exist': 'shareNotFound',
  'share not found': 'shareNotFound',
  'share expired': 'shareExpired',
  'invalid secret': 'invalidSecret',
  'too many password checks at once, try again shortly': 'busy',
  'network error': 'network',
  '404 page not found': 'notFound',
  'share token cookie not present': 'shareCodeNeeded',
  'unmatched token': 'shareCodeNeeded',
}

const PATTERNS = [
  [/^token valid failed: token is expired/, 'sessionExpired'],
  [/^token valid failed: token is revoked/, 'sessionRevoked'],
  [/^token valid failed: account is not active/, 'accountInactive'],
  [/^token valid failed/, 'sessionInvalid'],
  [/^userKey already exist: (.*)$/, 'keyTaken'],
  [/^recovery: file parent\[(.*)\] not found$/, 'recoveryParentMissing'],
  [/^provider (.*) not found$/, 'providerNotFound'],
  [/^error getting user storage/, 'quotaUnreadable'],
  [/^(\w+) is required$/, 'fieldRequired'],
]

// → { key, params } for a known text, or null.
export function lookupMessage(message) {
  const text = String(message ?? '').trim()
  if (EXACT[text]) return { key: `errors.${EXACT[text]}`, params: {} }
  for (const [pattern, key] of PATTERNS) {
    const match = pattern.exec(text)
    if (match) return { key: `errors.${key}`, params: match.length > 1 ? { detail: match[1] } : {} }
  }
  return null
}

// The words to show for an { status, message } error from the client; a
// page that knows better names its own text as `key`.
export function errorText(error, t) {
  if (!error) return ''
  if (error.key) return t(error.key)
  const known = lookupMessage(error.message)
  if (known) return t(known.key, known.params)
  if (error.message) return error.message
  return t('errors.status', { status: error.status })
}
