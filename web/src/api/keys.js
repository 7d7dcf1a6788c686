import { api, enc } from './client.js'

export const listKeys = () => api.get('/user/keys')
export const createKey = (name) => api.post('/user/keys', { name })
export const getKey = (name) => api.get(`/user/keys/${enc(name)}`)
export const renewKeySecret = (name) => api.patch(`/user/keys/${enc(name)}/secret`)
export const deleteKey = (name) => api.delete(`/user/keys/${enc(name)}`)
