import { createApp } from 'vue'
import 'element-plus/theme-chalk/dark/css-vars.css'
import './styles/index.css'
import App from './App.vue'
import { router } from './router.js'
import { i18n, startLanguage } from './i18n.js'
import { startTheme } from './theme.js'

startTheme()
await startLanguage()
createApp(App).use(i18n).use(router).mount('#app')
