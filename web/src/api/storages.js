import { api, enc } from './client.js'

export const listStorages = (query = { offset: 0, limit: 500 }, options) => api.get('/storages', query, options)
export const getStorage = (id) => api.get(`/storages/${enc(id)}`)
export const createStorage = (body) => api.post('/storages', body)
export const updateStorage = (id, body) => api.put(`/storages/${enc(id)}`, body)
export const deleteStorage = (id) => api.delete(`/storages/${enc(id)}`)
