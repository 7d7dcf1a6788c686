import { api, enc } from './client.js'

export const listShares = () => api.get('/shares')
// private: true gives the share a 5-character secret; expire_sec is its lifetime
export const createShare = ({ matter, private: secret = false, expire_sec }) =>
  api.post('/shares', { matter, private: secret, expire_sec })
export const protectShare = (alias, { id, private: secret }) => api.patch(`/shares/${enc(alias)}`, { id, private: secret })
export const deleteShare = (alias) => api.delete(`/shares/${enc(alias)}`)
export const getShare = (alias) => api.get(`/shares/${enc(alias)}`)
export const openShare = (alias, secret) => api.post(`/shares/${enc(alias)}/token`, { secret })
export const sharedMatter = (alias) => api.get(`/shares/${enc(alias)}/matter`)
export const sharedList = (alias, dir, { offset = 0, limit = 500, after } = {}) =>
  api.get(`/shares/${enc(alias)}/matters`, { dir, offset, limit, after })
export const sharedFile = (alias, matterAlias) => api.get(`/shares/${enc(alias)}/matters/${enc(matterAlias)}`)
