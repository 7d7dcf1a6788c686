// How a person with a public space is named: nickname, else user name.
export const displayName = (user) => user?.profile?.nickname || user?.username || ''

export const initial = (user) => Array.from(displayName(user) || '?')[0].toUpperCase()
