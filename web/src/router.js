import { createRouter, createWebHistory } from 'vue-router'
import { setApiHooks } from './api/client.js'
import { session, firstLook, loadUser, isAdmin, defaultStorageId } from './session.js'

// Placeholder for pages whose views are still to come; each such route
// swaps this import for its own view.
const Coming = () => import('./views/common/ComingSoon.vue')

// meta.layout: 'bare' (no navigation) or the default application frame.
// meta.auth: signed-in members and administrators; meta.admin: administrators.
const routes = [
  { path: '/', redirect: '/drive' },
  { path: '/install', name: 'install', component: () => import('./views/install/InstallView.vue'), meta: { layout: 'bare', title: 'install.title' } },
  { path: '/signin', name: 'signin', component: () => import('./views/auth/SignIn.vue'), meta: { layout: 'bare', title: 'auth.signIn' } },
  { path: '/signup', name: 'signup', component: () => import('./views/auth/SignUp.vue'), meta: { layout: 'bare', title: 'auth.signUp' } },
  { path: '/forgot', name: 'forgot', component: () => import('./views/auth/ForgotPassword.vue'), meta: { layout: 'bare', title: 'auth.forgot' } },
  { path: '/u/signin/:code', name: 'activate', component: () => import('./views/auth/ActivateAccount.vue'), meta: { layout: 'bare', title: 'auth.activate' } },
  { path: '/u/password-reset/:code', name: 'reset', component: () => import('./views/auth/ResetPassword.vue'), meta: { layout: 'bare', title: 'auth.reset' } },
  { path: '/signout', name: 'signout', component: () => import('./views/auth/SignOut.vue'), meta: { layout: 'bare', title: 'auth.signOut' } },

  { path: '/drive', name: 'drive-home', component: () => import('./views/drive/DriveHome.vue'), meta: { auth: true, title: 'nav.drive' } },
  { path: '/drive/:sid(\\d+)/:path(.*)*', name: 'drive', component: () => import('./views/drive/DriveView.vue'), meta: { auth: true, title: 'nav.drive' } },

  // Shares, bin, public pages, account and administration.
  { path: '/shares', name: 'shares', component: () => import('./views/shares/SharesView.vue'), meta: { auth: true, title: 'nav.shares' } },
  { path: '/recycle', name: 'recycle-home', beforeEnter: async () => `/recycle/${await defaultStorageId()}`, component: Coming, meta: { auth: true } },
  { path: '/recycle/:sid(\\d+)', name: 'recycle', component: () => import('./views/recycle/RecycleView.vue'), meta: { auth: true, title: 'nav.recycle' } },
  { path: '/s/:alias/:path(.*)*', name: 'share-visit', component: () => import('./views/share-visit/ShareVisit.vue'), meta: { title: 'visit.title' } },
  { path: '/search', name: 'search', component: () => import('./views/public/PublicSearch.vue'), meta: { title: 'nav.public' } },
  { path: '/spaces', name: 'spaces', component: () => import('./views/public/SpacesView.vue'), meta: { title: 'nav.public' } },
  { path: '/spaces/:uid(\\d+)/:path(.*)*', name: 'space', component: () => import('./views/public/SpaceView.vue'), meta: { title: 'nav.public' } },
  { path: '/account', name: 'account', component: () => import('./views/account/AccountView.vue'), meta: { auth: true, title: 'nav.account' } },
  { path: '/account/keys', name: 'keys', component: () => import('./views/account/KeysView.vue'), meta: { auth: true, title: 'nav.keys' } },
  { path: '/admin', redirect: '/admin/storages' },
  { path: '/admin/storages', name: 'admin-storages', component: () => import('./views/admin/StoragesView.vue'), meta: { auth: true, admin: true, title: 'nav.admin' } },
  { path: '/admin/users', name: 'admin-users', component: () => import('./views/admin/UsersView.vue'), meta: { auth: true, admin: true, title: 'nav.admin' } },
  { path: '/admin/site', name: 'admin-site', component: () => import('./views/admin/SiteView.vue'), meta: { auth: true, admin: true, title: 'nav.admin' } },
  { path: '/admin/mail', name: 'admin-mail', component: () => import('./views/admin/MailView.vue'), meta: { auth: true, admin: true, title: 'nav.admin' } },

  { path: '/:rest(.*)*', name: 'not-found', component: () => import('./views/common/NotFound.vue'), meta: { title: 'common.notFound' } },
]

export const router = createRouter({
  history: createWebHistory(),
  routes,
  scrollBehavior: (to, from, saved) => saved || { top: 0 },
})

export function signInRoute(redirect) {
  return { name: 'signin', query: redirect && redirect !== '/' ? { redirect } : {} }
}

router.beforeEach(async (to) => {
  await firstLook()
  if (!session.installed) return to.name === 'install' ? true : { name: 'install' }
  if (to.name === 'install') return '/'
  if (to.meta.auth && !session.user && !(await loadUser())) return signInRoute(to.fullPath)
  if (to.meta.admin && !isAdmin.value) return { name: 'drive-home' }
  return true
})

setApiHooks({
  unauthorized() {
    session.user = null
    const current = router.currentRoute.value
    if (current.meta.layout === 'bare') return
    router.replace(signInRoute(current.fullPath))
  },
  uninstalled() {
    session.installed = false
    router.replace({ name: 'install' })
  },
})
