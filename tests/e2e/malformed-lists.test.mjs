// Lists from the native side with a broken entry in them: a null among good entries must cost
// that entry only. Each case feeds one list with a null (and a second stray value) and then looks
// for its view drawn with the good entries, still usable.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { emoteIndex, signedIn, useBrowser } from './fixtures.mjs'

const hit = (login, extra = {}) => ({ displayName: login, gameName: '', id: login, isLive: false, login, profileImageUrl: '', title: '', viewerCount: 0, ...extra })
const bttv = (code) => ({ animated: false, code, id: `b-${code}`, locked: false, provider: 'bttv', url: `/img/${code}.png` })
const emoteReward = { id: 'a-emote', title: 'Pick an emote', cost: 50, is_enabled: true, is_paused: false, is_in_stock: true,
  require_user_input: false, background_color: null, image_url: null, automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK' }

const cases = [
  {
    name: 'search results',
    async run(h) {
      await h.dispatch('config', signedIn())
      await h.page.locator('.nav-btn', { hasText: 'Поиск' }).click()
      await h.page.locator('.search-input').fill('chess')
      await h.dispatch('search.channels', { query: 'chess', results: [hit('alpha'), null, 'stray', hit('beta')] })
      await h.page.locator('.search-row').nth(1).waitFor()
      assert.equal(await h.page.locator('.search-row').count(), 2)
      assert.equal(await h.page.locator('.search-input').inputValue(), 'chess', 'the input is still drawn')
      await h.page.locator('.search-row', { hasText: 'beta' }).click()
      assert.equal((await h.waitForCommand('connect')).params.channel, 'beta')
    },
  },
  {
    name: 'chat items',
    async run(h) {
      await h.openChannel('somechan')
      await h.dispatch('chat', [chatItem(1), null, 7, chatItem(2)])
      await h.dispatch('chat.history', [null, chatItem(0, { isHistory: true })])
      await h.dispatch('chat', [chatItem(3)])
      await h.page.locator('.msg-text', { hasText: 'line 3' }).waitFor()
      assert.deepEqual(await h.page.locator('.chat-panel .msg-text').allTextContents(), ['line 0', 'line 1', 'line 2', 'line 3'])
    },
  },
  {
    name: 'BTTV emotes',
    async run(h) {
      await h.openChannel('somechan')
      await h.dispatch('emotes.replace', emoteIndex({ bttv: [bttv('LULW'), null, bttv('monkaS')] }))
      await h.page.locator('.emote-btn').click()
      await h.page.locator('.picker-tab', { hasText: 'BTTV' }).click()
      await h.page.locator('.emote-cell[title="monkaS"]').waitFor()
      assert.deepEqual(await h.page.locator('.emote-cell').evaluateAll((cs) => cs.map((c) => c.title)), ['LULW', 'monkaS'])
      await h.dispatch('emotes.batch', { part: 'bttv', items: [null, bttv('Clap')] })
      await h.page.locator('.emote-cell[title="Clap"]').waitFor()
      assert.equal(await h.page.locator('.emote-cell[title="Kappa"]').count(), 0, 'no Twitch emote under the BTTV tab')
    },
  },
  {
    name: 'sub-emotes',
    async run(h) {
      await h.openChannel('somechan')
      await h.dispatch('rewards', { balance: 5000, channelId: '42', rewards: [emoteReward],
        subEmotes: [null, { id: 'e1', token: 'chanHype' }, 'x', { id: 'e2', token: 'chanLove' }] })
      await h.page.locator('.points-chip').click()
      await h.page.locator('.reward-card', { hasText: 'Pick an emote' }).click()
      await h.page.getByText('Выберите смайлик подписчика:').waitFor()
      assert.deepEqual(await h.page.locator('.sub-token').allTextContents(), ['chanHype', 'chanLove'])
      assert.equal(await h.page.locator('.sheet-redeem').innerText(), 'Разблокировать chanHype за ◆ 50')
    },
  },
  {
    name: 'quality levels',
    async run(h) {
      await h.openChannel('testchan')
      await h.dispatch('stream', { gameName: '', live: true, profileImageUrl: null, startedAt: new Date().toISOString(),
        title: 'Test broadcast', userName: 'testchan', viewerCount: 1 })
      await h.dispatch('player.levels', { levels: [{ index: 0, height: 720, bitrate: 3000000, name: '720p' }, null,
        { index: 1, height: 480, bitrate: 1200000, name: '480p' }] })
      await h.page.locator('button[title="Настройки плеера"]').dispatchEvent('click')
      await h.page.locator('.ps-sheet').waitFor()
      assert.deepEqual(await h.page.locator('.ps-option').evaluateAll((os) => os.map((o) => o.dataset.quality)), ['auto', '720p', '480p'])
    },
  },
]

describe('a malformed entry in a list from the native side', () => {
  const browser = useBrowser()

  for (const c of cases) {
    test(`${c.name}: the view stays drawn with the good entries`, async () => {
      const h = await browser.openPage()
      await c.run(h)
      await h.close()
    })
  }
})
