// The sheets, dialogs and the emote picker in Chromium as a keyboard uses them, and how they
// close with their channel and their account. The playlist is held unanswered: the player is
// live (its bottom bar and settings sheet are there) without any media.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { emoteIndex, liveStream, signedIn, signedOut, startPlayer, useBrowserHoldingMedia } from './fixtures.mjs'

const HANGING = 'https://usher.media.example/api/channel/hls/hangs.m3u8'

const rewards = [
  { id: 'r1', title: 'Hydrate', cost: 10, is_enabled: true, is_paused: false, is_in_stock: true, require_user_input: false },
  { id: 'r2', title: 'Say it', cost: 20, is_enabled: true, is_paused: false, is_in_stock: true, require_user_input: true },
]
const chatters = { channel: 'testchan', count: 3, broadcasters: ['testchan'], moderators: ['modone'], vips: [], viewers: ['alice'] }
const levels = [
  { index: 0, height: 720, bitrate: 3000000, name: '720p60', frameRate: 60 },
  { index: 1, height: 720, bitrate: 2000000, name: '720p', frameRate: 30 },
  { index: 2, height: 360, bitrate: 800000, name: '360p' },
  { index: 3, height: 180, bitrate: 300000, name: '180p' },
]

// Each modal sheet: how it is opened, its element, and the controls Tab must reach in it.
const modal = {
  rewards: { opener: '.points-chip', sheet: '.rewards-sheet', controls: ['.sheet-close', '.reward-card'] },
  chatters: { opener: '.chatters-btn', sheet: '.chatters-modal', controls: ['.chatters-refresh', '.chatters-close', '.chatters-filter input', '.chatter-login'] },
  settings: { opener: '.settings-btn', sheet: '.ps-sheet', controls: ['.ps-close', '.ps-option', '.ps-choice', '.ps-switch-input'] },
}

describe('sheets and the keyboard', () => {
  const browser = useBrowserHoldingMedia()

  async function watch() {
    const h = await browser.openPage()
    await startPlayer(h, { m3u8: HANGING, proxyBase: browser.url, stream: liveStream({ userName: 'testchan' }) })
    await h.page.locator('.player-root:not(.offline)').waitFor()
    await h.dispatch('connection', { connected: true, reconnecting: false })
    await h.dispatch('rewards', { balance: 100, channelId: '42', rewards })
    await h.dispatch('chatters', chatters)
    await h.dispatch('player.levels', { levels })
    await h.dispatch('emotes.replace', emoteIndex())
    await h.page.locator('#chat-input').waitFor()
    return h
  }

  const focusedOn = (h, selector) => h.page.evaluate((sel) => document.activeElement === document.querySelector(sel), selector)

  // Opens with the keyboard alone: the opener focused, then Enter.
  async function openWithKeys(h, s) {
    // The bottom bar shows on any movement over the player; its buttons are there to focus.
    await h.page.locator('.player-root').hover()
    await h.page.locator(s.opener).first().focus()
    await h.page.keyboard.press('Enter')
    await h.page.locator(s.sheet).waitFor()
  }

  test('each modal sheet opens with Enter, keeps Tab and Shift+Tab inside, closes with Escape, focus back on its opener', async () => {
    const h = await watch()
    for (const [name, s] of Object.entries(modal)) {
      await openWithKeys(h, s)
      await h.page.waitForFunction((sel) => document.querySelector(sel)?.contains(document.activeElement), s.sheet, { timeout: 2000 })
        .catch(() => assert.fail(`the open ${name} sheet did not take the focus`))
      const reach = async (key) => {
        await h.page.evaluate(() => document.querySelectorAll('[data-reached]').forEach((e) => e.removeAttribute('data-reached')))
        // Enough presses to go round the longest sheet (ten controls) once and wrap.
        for (let i = 0; i < 14; i++) {
          await h.page.keyboard.press(key)
          const outside = await h.page.evaluate((sel) => {
            const el = document.activeElement
            if (!document.querySelector(sel)?.contains(el)) return el?.outerHTML.slice(0, 80) ?? 'nothing'
            el.setAttribute('data-reached', '')
            return null
          }, s.sheet)
          assert.equal(outside, null, `${name}: ${key} #${i + 1} took the focus out of the sheet`)
        }
        const missed = await h.page.evaluate(([sel, controls]) =>
          controls.flatMap((c) => [...document.querySelector(sel).querySelectorAll(c)])
            .filter((e) => !e.hasAttribute('data-reached')).map((e) => e.outerHTML.slice(0, 80)), [s.sheet, s.controls])
        assert.deepEqual(missed, [], `${name}: ${key} never reached these`)
      }
      await reach('Tab')
      await reach('Shift+Tab')
      await h.page.keyboard.press('Escape')
      await h.page.locator(s.sheet).waitFor({ state: 'detached', timeout: 2000 })
      assert.ok(await focusedOn(h, s.opener), `${name}: the focus is back on the button that opened the sheet`)
    }
    await h.close()
  })

  test('Escape closes the sheet on top, with the focus anywhere; the picker closes from its own button', async () => {
    const h = await watch()
    // The picker: opened by a click, the focus stays on its button.
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.emote-picker').waitFor()
    assert.ok(await focusedOn(h, '.emote-btn'))
    await h.page.keyboard.press('Escape')
    await h.page.locator('.emote-picker').waitFor({ state: 'hidden' })

    // The picker with the focus on one of its tabs: back on its button once closed.
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.emote-picker .picker-tab').first().focus()
    await h.page.keyboard.press('Escape')
    await h.page.locator('.emote-picker').waitFor({ state: 'hidden' })
    assert.ok(await focusedOn(h, '.emote-btn'))

    // Two open at once (the picker, then the chatters dialog over it): Escape takes the top one
    // first, also with the focus in the dialog's filter field.
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.player-root').hover()
    await h.page.locator('.chatters-btn').click()
    await h.page.locator('.chatters-filter input').focus()
    await h.page.keyboard.type('al')
    await h.page.keyboard.press('Escape')
    await h.page.locator('.chatters-modal').waitFor({ state: 'detached' })
    assert.ok(await h.page.locator('.emote-picker').isVisible(), 'the picker under the dialog stays')
    await h.page.keyboard.press('Escape')
    await h.page.locator('.emote-picker').waitFor({ state: 'hidden' })

    // Escape in the chat input first takes back its suggestions; the next one has nothing to close.
    await h.page.locator('#chat-input').click()
    await h.page.keyboard.type(':lu')
    await h.page.locator('.emote-suggest').waitFor()
    await h.page.keyboard.press('Escape')
    await h.page.locator('.emote-suggest').waitFor({ state: 'detached' })
    assert.ok(await focusedOn(h, '#chat-input'))
    await h.close()
  })

  test('a quality is chosen and a switch turned with the keyboard alone, with a visible focus ring', async () => {
    const h = await watch()
    await openWithKeys(h, modal.settings)
    const sheet = h.page.locator('.ps-sheet')
    const activeTitle = () => sheet.locator('.ps-option.active .ps-opt-title').innerText()
    assert.equal(await activeTitle(), 'Авто (Auto)')
    const tabTo = async (selector) => {
      for (let i = 0; i < 20; i++) {
        if (await h.page.evaluate((sel) => document.activeElement?.matches(sel), selector)) return
        await h.page.keyboard.press('Tab')
      }
      assert.fail(`Tab never reached ${selector}`)
    }
    const ring = () =>
      h.page.evaluate(() => {
        const el = document.activeElement
        const target = el.matches('.ps-switch-input') ? el.parentElement.querySelector('.ps-switch') : el
        const cs = getComputedStyle(target)
        return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1
      })

    await tabTo('.ps-option[data-quality="180p"]')
    assert.ok(await ring(), 'a focused quality option shows a ring')
    await h.page.keyboard.press('Enter')
    await h.page.waitForFunction(() => document.querySelector('.ps-option.active')?.dataset.quality === '180p')
    assert.equal(await h.page.evaluate(() => localStorage.getItem('qel_preferred_quality')), '180p')

    await h.page.keyboard.press('Shift+Tab')
    assert.equal(await h.page.evaluate(() => document.activeElement.dataset.quality), '360p')
    await h.page.keyboard.press('Space')
    await h.page.waitForFunction(() => document.querySelector('.ps-option.active')?.dataset.quality === '360p')

    // A choice button inside an option picks that choice, not the option's first.
    await tabTo('.ps-choice:nth-child(2)')
    assert.ok(await ring(), 'a focused choice shows a ring')
    await h.page.keyboard.press('Enter')
    await h.page.waitForFunction(() => document.querySelector('.ps-choice.active')?.textContent.trim() === '30 FPS')

    await tabTo('[data-switch="audioOnly"] .ps-switch-input')
    assert.ok(await ring(), 'a focused switch shows a ring')
    assert.equal(await sheet.locator('[data-switch="audioOnly"] .ps-switch.on').count(), 0)
    await h.page.keyboard.press('Space')
    await sheet.locator('[data-switch="audioOnly"] .ps-switch.on').waitFor()
    await h.close()
  })

  test('leaving the channel and signing out close every sheet, dialog and picker', async () => {
    const h = await watch()
    const shown = ['.rewards-sheet', '.chatters-modal', '.ps-sheet', '.emote-picker']
    const visible = () => Promise.all(shown.map((sel) => h.page.locator(sel).isVisible()))
    // Everything open at once, each through its own button (the ones behind a backdrop are
    // clicked through it).
    const openAll = async () => {
      await h.page.locator('.player-root').hover()
      await h.page.locator('.settings-btn').dispatchEvent('click')
      await h.page.locator('.chatters-btn').dispatchEvent('click')
      await h.page.locator('.points-chip').dispatchEvent('click')
      await h.page.locator('.emote-btn').dispatchEvent('click')
      await h.page.locator('.emote-picker').waitFor()
      assert.deepEqual(await visible(), [true, true, true, true])
    }
    const reopenChannel = async () => {
      await startPlayer(h, { m3u8: HANGING, proxyBase: browser.url, stream: liveStream({ userName: 'testchan' }) })
      await h.dispatch('connection', { connected: true, reconnecting: false })
      await h.page.locator('#chat-input').waitFor()
    }

    await openAll()
    await h.page.locator('.info-back').dispatchEvent('click')
    await h.page.locator('.follow-row').first().waitFor()
    assert.deepEqual(await visible(), [false, false, false, false], 'open after leaving the channel')
    await reopenChannel()
    assert.deepEqual(await visible(), [false, false, false, false], 'open again in the next channel')

    await h.dispatch('player.levels', { levels })
    await openAll()
    await h.dispatch('config', signedOut())
    await h.page.locator('.gate-view').waitFor()
    assert.deepEqual(await visible(), [false, false, false, false], 'open over the sign-in gate')
    await h.dispatch('config', signedIn({ proxyBase: browser.url }))
    await reopenChannel()
    assert.deepEqual(await visible(), [false, false, false, false], 'open again after signing back in')
    await h.close()
  })
})
