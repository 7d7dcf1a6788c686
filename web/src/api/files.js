import { api, enc } from './client.js'

// `after`: the id of the last matter of the previous page (a folder's listing
// read by its keyset cursor instead of an offset).
export const listFiles = ({ sid, dir = '', offset = 0, limit = 500, after, type, kw }, options) =>
  api.get('/matters', { sid, dir, offset, limit, after, type, kw }, options)
export const getFile = (alias, options) => api.get(`/matters/${enc(alias)}`, undefined, options)
export const createMatter = (body) => api.post('/matters', body)
export const createFolder = ({ sid, dir, name }) => api.post('/matters', { sid, dir, name, is_dir: true })
export const uploadDone = (alias) => api.patch(`/matters/${enc(alias)}/done`)
// Signed addresses of `count` parts from part `from` of a file sent in parts,
// and which of those parts the bucket already holds.
export const uploadParts = (alias, { from, count }, options) => api.get(`/matters/${enc(alias)}/parts`, { from, count }, options)
export const renameFile = (alias, name) => api.patch(`/matters/${enc(alias)}/name`, { name })
export const moveFile = (alias, dir) => api.patch(`/matters/${enc(alias)}/location`, { dir })
export const copyFile = (alias, path) => api.patch(`/matters/${enc(alias)}/duplicate`, { path })
// openness: 0 private, 1 public, 2 toggle
export const setOpenness = (alias, openness) => api.patch(`/matters/${enc(alias)}/openness/${openness}`)
export const deleteFile = (alias) => api.delete(`/matters/${enc(alias)}`)
export const searchPublic = ({ uid, dir, type, kw, offset, limit }) =>
  api.get('/search', { uid, dir, type, kw, offset, limit })
export const getPublicFile = (alias) => api.get(`/pub/matters/${enc(alias)}`)
// The address that redirects to a file's bytes; good for links and <a download>.
export const downloadHref = (alias) => `/api/matter/${enc(alias)}`
