import { createI18n } from 'vue-i18n'
import { ref } from 'vue'

// Each area has one file per language (locales/<lang>/<area>.json); its keys
// live under the area's name, so t('drive.upload') reads drive.json. A new
// area only adds its two files: they are found here by name.
const areaLoaders = import.meta.glob('./locales/*/*.json', { import: 'default' })
const elementLoaders = {
  en: () => import('element-plus/es/locale/lang/en.mjs'),
  'zh-CN': () => import('element-plus/es/locale/lang/zh-cn.mjs'),
}

export const LANGUAGES = [
  { code: 'en', label: 'English' },
  { code: 'zh-CN', label: '简体中文' },
]
const STORAGE_KEY = 'moku.lang'

// vue-i18n warns of a missing key only in development builds; this handler
// says it in every build, so the browser journeys (which run the built
// application) fail on a key missing in either language.
function reportMissing(locale, key) {
  console.warn(`[intlify] Not found '${key}' key in '${locale}' locale messages.`)
}

export const i18n = createI18n({
  legacy: false,
  locale: 'en',
  fallbackLocale: 'en',
  messages: {},
  missingWarn: true,
  fallbackWarn: true,
  missing: reportMissing,
})

// Element Plus's own texts (pagers, date pickers) follow the chosen language.
export const elementLocale = ref(null)

export function pickLanguage(stored, browserLanguages) {
  const known = LANGUAGES.map((l) => l.code)
  if (known.includes(stored)) return stored
  for (const tag of browserLanguages || []) {
    const lower = String(tag).toLowerCase()
    if (lower.startsWith('zh')) return 'zh-CN'
    if (lower.startsWith('en')) return 'en'
  }
  return 'en'
}

async function loadMessages(code) {
  const prefix = `./locales/${code}/`
  const entries = Object.entries(areaLoaders).filter(([path]) => path.startsWith(prefix))
  const messages = {}
  await Promise.all(
    entries.map(async ([path, load]) => {
      messages[path.slice(prefix.length, -'.json'.length)] = await load()
    }),
  )
  return messages
}

const loaded = new Set()

export async function setLanguage(code, { remember = true } = {}) {
  if (!loaded.has(code)) {
    const [messages, element] = await Promise.all([loadMessages(code), elementLoaders[code]()])
    i18n.global.setLocaleMessage(code, messages)
    elementLocale.value = element.default
    loaded.add(code)
  } else {
    elementLocale.value = (await elementLoaders[code]()).default
  }
  i18n.global.locale.value = code
  document.documentElement.lang = code
  if (remember) localStorage.setItem(STORAGE_KEY, code)
}

export function startLanguage() {
  const code = pickLanguage(localStorage.getItem(STORAGE_KEY), navigator.languages || [navigator.language])
  return setLanguage(code, { remember: false }).then(async () => {
    // English fills any gap in another language's files.
    if (code !== 'en' && !loaded.has('en')) {
      i18n.global.setLocaleMessage('en', await loadMessages('en'))
      loaded.add('en')
    }
  })
}
