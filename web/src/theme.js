import { ref } from 'vue'

// 'light', 'dark' or 'auto' (follow the system); the choice is remembered.
const STORAGE_KEY = 'moku.theme'
export const themeChoice = ref(localStorage.getItem(STORAGE_KEY) || 'auto')
const systemDark = window.matchMedia?.('(prefers-color-scheme: dark)')

export function isDark() {
  return themeChoice.value === 'dark' || (themeChoice.value === 'auto' && !!systemDark?.matches)
}

function apply() {
  document.documentElement.classList.toggle('dark', isDark())
}

export function setTheme(choice) {
  themeChoice.value = choice
  localStorage.setItem(STORAGE_KEY, choice)
  apply()
}

export function startTheme() {
  apply()
  systemDark?.addEventListener?.('change', apply)
}
