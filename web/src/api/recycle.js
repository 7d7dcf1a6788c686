import { api, enc } from './client.js'

export const listRecycle = ({ sid, offset = 0, limit = 500 }) => api.get('/recycles', { sid, offset, limit })
export const recoverItem = (alias) => api.put(`/recycles/${enc(alias)}`)
export const purgeItem = (alias) => api.delete(`/recycles/${enc(alias)}`)
export const emptyRecycle = (sid) => api.delete('/recycles', { sid })
