export const ADMIN_TABS = [
  { to: '/admin/storages', label: 'admin.storages', test: 'admin-tab-storages' },
  { to: '/admin/users', label: 'admin.users', test: 'admin-tab-users' },
  { to: '/admin/site', label: 'admin.site', test: 'admin-tab-site' },
  { to: '/admin/mail', label: 'admin.mail', test: 'admin-tab-mail' },
]
