import { api, enc } from './client.js'

// The installation steps carry the code the server printed at start.
const withCode = (code) => ({ headers: { 'X-Setup-Code': code } })
export const installDatabase = ({ driver, dsn }, code) => api.put('/system/database', { driver, dsn }, withCode(code))
export const installAdministrator = ({ email, password }, code) =>
  api.put('/system/account', { email, password }, withCode(code))
export const listProviders = () => api.get('/system/providers')
export const listPathVariables = () => api.get('/system/matter-path-envs')
export const getOption = (name, options) => api.get(`/system/options/${enc(name)}`, undefined, options)
export const setOption = (name, value) => api.put(`/system/options/${enc(name)}`, value)
