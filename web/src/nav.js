import { Folder, Share, Delete, Compass, Setting } from '@element-plus/icons-vue'

// The side navigation: one line per section. auth: signed-in only; admin:
// administrators only.
export const NAV = [
  { to: '/drive', match: '/drive', label: 'nav.drive', icon: Folder, auth: true, test: 'nav-drive' },
  { to: '/shares', match: '/shares', label: 'nav.shares', icon: Share, auth: true, test: 'nav-shares' },
  { to: '/recycle', match: '/recycle', label: 'nav.recycle', icon: Delete, auth: true, test: 'nav-recycle' },
  { to: '/search', match: ['/search', '/spaces'], label: 'nav.public', icon: Compass, test: 'nav-public' },
  { to: '/admin/storages', match: '/admin', label: 'nav.admin', icon: Setting, auth: true, admin: true, test: 'nav-admin' },
]
