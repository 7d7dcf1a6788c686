import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'

const root = new URL('../src/locales/', import.meta.url).pathname
const languages = readdirSync(root)

function keys(value, prefix = '') {
  if (typeof value !== 'object' || value === null) return [prefix]
  return Object.entries(value).flatMap(([k, v]) => keys(v, prefix ? `${prefix}.${k}` : k))
}

test('every language has the same areas and keys, none empty', () => {
  assert.ok(languages.includes('en') && languages.includes('zh-CN'))
  const areas = (lang) => readdirSync(join(root, lang)).sort()
  for (const lang of languages) assert.deepEqual(areas(lang), areas('en'), `${lang} areas`)
  for (const area of areas('en')) {
    const read = (lang) => JSON.parse(readFileSync(join(root, lang, area), 'utf8'))
    const english = keys(read('en')).sort()
    for (const lang of languages) {
      const messages = read(lang)
      assert.deepEqual(keys(messages).sort(), english, `${lang}/${area}`)
      for (const key of english) {
        const text = key.split('.').reduce((v, k) => v[k], messages)
        assert.ok(typeof text === 'string' && text.trim(), `${lang}/${area}: ${key} is empty`)
        // "@", "|" and "{" outside a placeholder are message syntax in vue-i18n
        assert.doesNotMatch(text, /@|\|/, `${lang}/${area}: ${key} uses message syntax`)
      }
    }
  }
})

test('every translated server message has its text in both languages', async () => {
  const source = readFileSync(new URL('../src/api/messages.js', import.meta.url), 'utf8')
  const used = [...source.matchAll(/'([a-zA-Z]+)'\]?,?\s*$/gm)].map((m) => m[1])
  const english = JSON.parse(readFileSync(join(root, 'en', 'errors.json'), 'utf8'))
  for (const key of used) assert.ok(english[key], `errors.${key}`)
})
