// Drives the built page in Debian's Chromium. The page talks to the native side only through
// qel:// anchor clicks and window.__qel.dispatch; the init script records and cancels those
// clicks, and the helpers below play the native side.
import assert from 'node:assert/strict'
import { mkdtemp, mkdir, rm } from 'node:fs/promises'
import { createRequire } from 'node:module'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startStaticServer } from './server.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const sourceRoot = path.resolve(here, '..', '..')
const require = createRequire(path.join(sourceRoot, 'web', 'package.json'))
const { chromium } = require('playwright-core')

export const pageDir = process.env.QEL_PAGE_DIR ?? path.join(sourceRoot, 'web', 'dist')
export const artifactDir = process.env.QEL_E2E_ARTIFACTS ?? path.join(sourceRoot, 'tests', 'e2e', 'artifacts')

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

function recordCommands() {
  window.__qelCommands = []
  window.__cspViolations = []
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`)
  })
  window.addEventListener(
    'click',
    (e) => {
      const a = e.target instanceof Element ? e.target.closest('a') : null
      if (a && typeof a.href === 'string' && a.href.startsWith('qel://')) {
        window.__qelCommands.push(a.href)
        e.preventDefault()
      }
    },
    true,
  )
}

// One browser (with a fresh profile) and one static server serve every test of a file; each
// test gets its own tab, so no state leaks from one test into the next.
// `url` points the tabs at a server the test started itself (the program's own local server)
// instead of the static one.
export async function startBrowser({ handle, url } = {}) {
  const server = url ? { url, close: async () => {} } : await startStaticServer(pageDir, { handle })
  const profile = await mkdtemp(path.join(os.tmpdir(), 'qel-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  })
  // Nothing leaves the machine: every outside host is refused.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => route.abort())
  await context.addInitScript(recordCommands)
  for (const p of context.pages()) await p.close()
  return {
    url: server.url,
    openPage: (options) => openPage(context, server.url, options),
    async close() {
      await context.close()
      await server.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// `onPage` sees the tab before the page loads (to record its requests from the first one).
async function openPage(context, url, { viewport = { width: 420, height: 760 }, initScript, onPage } = {}) {
  const page = await context.newPage()
  if (initScript) await page.addInitScript(initScript)
  if (onPage) onPage(page)
  await page.setViewportSize(viewport)
  const consoleErrors = []
  page.on('pageerror', (e) => consoleErrors.push(String(e)))
  await page.goto(url)
  await page.waitForFunction(() => window.__qel && typeof window.__qel.dispatch === 'function')

  const harness = {
    page,
    consoleErrors,
    /** Commands sent so far, as parsed {name, params, url}. */
    async commands() {
      const urls = await page.evaluate(() => window.__qelCommands.slice())
      return urls.map(parseCommand)
    },
    async waitForCommand(name, predicate = () => true, timeout = 5000) {
      const deadline = Date.now() + timeout
      for (;;) {
        const found = (await harness.commands()).find((c) => c.name === name && predicate(c))
        if (found) return found
        if (Date.now() > deadline) {
          const seen = (await harness.commands()).map((c) => c.url).join('\n  ')
          throw new Error(`no "${name}" command within ${timeout} ms; sent:\n  ${seen}`)
        }
        await page.waitForTimeout(25)
      }
    },
    /** Plays the native side: the same call the native event scripts make. */
    async dispatch(type, payload) {
      await page.evaluate(([t, p]) => window.__qel.dispatch(t, p), [type, payload])
    },
    /** Dispatches several events inside one script task, as a burst of native events arrives. */
    async dispatchBurst(events) {
      await page.evaluate((list) => {
        for (const [t, p] of list) window.__qel.dispatch(t, p)
      }, events)
    },
    /** Opens a channel the way a viewer does, and lets the native side report it connected. */
    async openChannel(name, { connected = true } = {}) {
      await harness.dispatch('config', { authed: true, hasTvToken: false, proxyBase: '', username: 'viewer' })
      await harness.dispatch('follows', {
        channels: [{ id: '1', login: name, displayName: name, isLive: true, viewerCount: 5 }],
        count: 1,
        user: null,
      })
      await page.locator('.follow-row', { hasText: name }).click()
      await harness.waitForCommand('connect', (c) => c.params.channel === name)
      if (connected) {
        await harness.dispatch('connection', { connected: true, reconnecting: false })
        await page.locator('#chat-input').waitFor()
      }
    },
    async screenshot(name) {
      await mkdir(artifactDir, { recursive: true })
      const file = path.join(artifactDir, name)
      // Entry animations are finished at once, so the picture shows lines at rest.
      await page.screenshot({ path: file, animations: 'disabled' })
      return file
    },
    async cspViolations() {
      return page.evaluate(() => window.__cspViolations.slice())
    },
    /**
     * Fails on any page error report and any breach of the page's content policy, unless the
     * test said it expects them.
     */
    async close({ allowErrors = () => false, allowCsp = false } = {}) {
      try {
        const errors = (await harness.commands()).filter((c) => c.name === 'error' && !allowErrors(c))
        assert.deepEqual(errors.map((c) => c.params.msg), [], 'the page reported errors')
        assert.deepEqual(consoleErrors, [], 'uncaught errors in the page')
        if (!allowCsp) assert.deepEqual(await harness.cspViolations(), [], 'content policy violations')
      } finally {
        await page.close()
      }
    },
  }
  return harness
}

export function parseCommand(url) {
  const rest = url.slice('qel://'.length)
  const q = rest.indexOf('?')
  const name = q < 0 ? rest : rest.slice(0, q)
  const params = {}
  if (q >= 0) {
    for (const piece of rest.slice(q + 1).split('&')) {
      const eq = piece.indexOf('=')
      if (eq < 0) continue
      params[decodeURIComponent(piece.slice(0, eq))] = decodeURIComponent(piece.slice(eq + 1))
    }
  }
  return { name, params, url }
}

export function chatItem(n, extra = {}) {
  return {
    avatarUrl: '',
    badgesHtml: '',
    color: '#1E90FF',
    displayName: `User${n}`,
    id: `m${n}`,
    isAction: false,
    isHistory: false,
    isSystem: false,
    messageHtml: `line ${n}`,
    username: `user${n}`,
    ...extra,
  }
}

/** A followed-channel item as the native side shapes it. */
export function followItem(login, displayName, isLive, viewerCount = 0, extra = {}) {
  return {
    avatarColor: '#a0a0f0',
    displayName,
    duration: isLive ? '1h 5m' : '',
    gameName: isLive ? 'Chess' : '',
    id: `id-${login}`,
    initials: displayName.slice(0, 1).toUpperCase(),
    isLive,
    login,
    profileImageUrl: '',
    startedAt: '',
    statusLabel: isLive ? 'LIVE' : '',
    streamTitle: isLive ? 'title' : '',
    thumbnailUrl: '',
    viewerCount,
    ...extra,
  }
}
