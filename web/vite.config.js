import { readFileSync } from 'node:fs'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The settings tab shows the program's version; the top-level CMake project holds the one copy.
function programVersion() {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8')
  const m = /project\([^)]*\bVERSION\s+([0-9][0-9.]*)/.exec(cmake)
  if (!m) throw new Error('no VERSION in the project() line of CMakeLists.txt')
  return m[1]
}

// The program embeds exactly two files: index.html (with every style inline) and one script
// module under assets/. This plugin folds the extracted stylesheet into the page and refuses
// to finish a build that would leave anything else behind, so a stray asset is caught here
// rather than as a missing file at run time.
function singleFilePage() {
  return {
    name: 'qel-single-file-page',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const html = bundle['index.html']
      if (!html || html.type !== 'asset') this.error('index.html missing from the build')
      let css = ''
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === 'asset' && name.endsWith('.css')) {
          css += String(file.source)
          delete bundle[name]
        }
      }
      // The page loads nothing from outside but the service's images: a stylesheet or font
      // fetched from another host would break that promise (and the page's policy refuses it).
      if (/url\(\s*['"]?(https?:)?\/\//.test(css) || /@import\s/.test(css)) {
        this.error('the page styles must not load anything from outside the page')
      }
      let page = String(html.source)
      page = page.replace(/\s*<link rel="stylesheet"[^>]*>/g, '')
      if (page.includes('</style>')) this.error('index.html must not carry its own style element')
      // A replacer function keeps "$" sequences in the stylesheet literal.
      page = page.replace('</head>', () => `  <style>${css}</style>\n  </head>`)
      html.source = page
      const names = Object.keys(bundle).sort()
      const scripts = names.filter((n) => /^assets\/index-[\w-]+\.js$/.test(n))
      if (scripts.length !== 1 || names.length !== 2) {
        this.error(`the page build must be index.html and one script, got: ${names.join(', ')}`)
      }
    },
  }
}

// The page runs in one engine only, the program's web view (WebKitGTK 2.50, whose WebKit is
// about that of Safari 26), which drops without a word a declaration it does not understand:
// Lightning CSS is told so and writes the prefixes that engine still needs (-webkit-user-select),
// so that the next property needing one gets it without a hand. Where the two engines part,
// tests/program/page_styles_program_test.cpp says so: it holds the built page to what that web
// view's own CSS.supports takes.
const WEB_VIEW_ENGINE = { safari: 26 << 16 }

export default defineConfig({
  base: './',
  css: {
    transformer: 'lightningcss',
    lightningcss: { targets: WEB_VIEW_ENGINE },
  },
  define: { __APP_VERSION__: JSON.stringify(programVersion()) },
  plugins: [vue(), singleFilePage()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    modulePreload: { polyfill: false },
    sourcemap: false,
    copyPublicDir: false,
    target: 'es2020',
    cssMinify: 'lightningcss',
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
      },
    },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
