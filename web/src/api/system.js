import { api, enc } from './client.js'

export const installDatabase = ({ driver, dsn }) => api.put('/system/database', { driver, dsn })
export const installAdministrator = ({ email, password }) => api.put('/system/account', { email, password })
export const listProviders = () => api.get('/system/providers')
export const listPathVariables = () => api.get('/system/matter-path-envs')
export const getOption = (name, options) => api.get(`/system/options/${enc(name)}`, undefined, options)
export const setOption = (name, value) => api.put(`/system/options/${enc(name)}`, value)
