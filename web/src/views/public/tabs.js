export const PUBLIC_TABS = [
  { to: '/search', label: 'public.files', test: 'public-files' },
  { to: '/spaces', label: 'public.people', test: 'public-people' },
]
