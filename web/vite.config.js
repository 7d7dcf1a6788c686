import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Files land in the folders the server serves: js/, css/, fonts/, img/.
function assetFolder(name) {
  if (/\.css$/.test(name)) return 'css'
  if (/\.(woff2?|ttf|eot|otf)$/.test(name)) return 'fonts'
  return 'img'
}

export default defineConfig({
  plugins: [
    vue(),
    Components({ resolvers: [ElementPlusResolver()], dts: false }),
  ],
  build: {
    assetsInlineLimit: 0,
    assetsDir: '.',
    rollupOptions: {
      output: {
        entryFileNames: 'js/[name]-[hash].js',
        chunkFileNames: 'js/[name]-[hash].js',
        assetFileNames: (info) => `${assetFolder(info.names?.[0] ?? info.name ?? '')}/[name]-[hash][extname]`,
      },
    },
  },
  server: {
    proxy: { '/api': process.env.MOKU_URL || 'http://127.0.0.1:8222' },
  },
})
