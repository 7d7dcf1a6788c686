import { api, enc } from './client.js'

// Session
export const signIn = ({ username, email, password }) => api.post('/tokens', { username, email, password })
export const applyPasswordReset = (identifier) => api.post('/tokens', { email: identifier })
export const signOut = () => api.delete('/tokens', undefined, { quiet: true })

// Accounts reached from mailed links
export const signUp = ({ email, password, ticket }) => api.post('/users', { email, password, ticket })
export const activate = (token) => api.patch('/users/activation', { token, activated: true })
export const confirmPasswordReset = (token, password) => api.patch('/users/reset', { token, password })

// The caller's own record
export const currentUser = (options) => api.get('/user', undefined, options)
export const updateProfile = (profile) => api.put('/user/profile', profile)
export const changePassword = (oldPassword, newPassword) =>
  api.put('/user/password', { old_password: oldPassword, new_password: newPassword })

// Administration
export const listUsers = ({ email, offset = 0, limit = 500 } = {}) => api.get('/users', { email, offset, limit })
export const createUser = (body) => api.post('/users', body)
export const setUserQuota = (username, max) => api.put(`/users/${enc(username)}/storage`, { max })
export const setUserStatus = (username, status) => api.put(`/users/${enc(username)}/status`, { status })
export const setUserPassword = (username, password) => api.put(`/users/${enc(username)}/password`, { password })
export const setUserPublic = (uid, isPublic) => api.put(`/users/public/${enc(uid)}`, { is_public: isPublic })
export const deleteUser = (username) => api.delete(`/users/${enc(username)}`)
export const issueUserToken = (username) => api.post(`/users/token/${enc(username)}`)

// Public spaces
export const listSpaces = ({ email, offset = 0, limit = 500 } = {}) => api.get('/spaces', { email, offset, limit })
export const publicUser = (uid) => api.get(`/users/public/${enc(uid)}`)
export const userProfile = (username) => api.get(`/users/${enc(username)}`)
