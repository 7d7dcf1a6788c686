import { reactive, computed } from 'vue'
import { getOption } from './api/system.js'
import { currentUser, signOut as apiSignOut } from './api/users.js'
import { listStorages } from './api/storages.js'

// What the whole application knows about the site and the person using it.
export const session = reactive({
  checked: false, // the first look at the server has happened
  installed: true,
  site: { name: 'Moku', logo: 'Moku', intro: '', invite_required: false },
  user: null,
  storages: null, // loaded on first need
  lastSid: Number(sessionStorage.getItem('moku.sid')) || 0,
})

export const isSignedIn = computed(() => !!session.user)
export const isAdmin = computed(() => (session.user?.roles ?? roleCookie()).split(',').includes('admin'))

// The server marks the role in a readable cookie beside the HttpOnly session
// cookie; its absence tells us there is no session without asking.
export function roleCookie() {
  const match = document.cookie.match(/(?:^|;\s*)x-role=([^;]*)/)
  return match ? decodeURIComponent(match[1]) : ''
}

export async function loadSite() {
  const { data, error } = await getOption('core.site', { quiet: true })
  if (error?.status === 520) session.installed = false
  else session.installed = true
  if (data) Object.assign(session.site, data)
  if (session.site.name) document.title = session.site.name
  return { data, error }
}

export async function loadUser() {
  if (!roleCookie()) {
    session.user = null
    return null
  }
  const { data } = await currentUser({ quiet: true })
  session.user = data ? { ...data, roles: roleCookie() } : null
  return session.user
}

export async function firstLook() {
  if (session.checked) return
  await loadSite()
  if (session.installed) await loadUser()
  session.checked = true
}

export async function loadStorages(force = false) {
  if (session.storages && !force) return { data: session.storages }
  const { data, error } = await listStorages()
  if (data) session.storages = data.list || []
  return { data: session.storages, error }
}

export function rememberStorage(sid) {
  session.lastSid = Number(sid) || 0
  sessionStorage.setItem('moku.sid', String(session.lastSid))
}

export async function defaultStorageId() {
  const { data } = await loadStorages()
  const list = data || []
  const drives = list.filter((s) => s.mode !== 2)
  const pool = drives.length ? drives : list
  if (pool.some((s) => s.id === session.lastSid)) return session.lastSid
  return pool[0]?.id ?? 0
}

export async function signOut() {
  await apiSignOut()
  session.user = null
  session.storages = null
}
