import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { emoteIndex, useBrowser } from './fixtures.mjs'

describe('chat input bar in a real browser', () => {
  const browser = useBrowser()
  let h
  const openPage = (options) => browser.openPage(options)

  test('typing an emote code shows its image and sends the plain text', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex())
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('hi LUL ')
    const img = input.locator('img.inline-emote')
    await img.waitFor()
    assert.equal(await img.getAttribute('data-code'), 'LUL')
    assert.equal(await img.getAttribute('src'), '/img/lul.png')
    await h.page.keyboard.type('there')
    // The caret stayed after the image: the word lands after it.
    assert.equal(await input.evaluate((e) => e.lastChild.textContent.replaceAll('\u00a0', ' ')), ' there')
    await h.page.keyboard.press('Enter')
    const send = await h.waitForCommand('send')
    assert.equal(send.params.text, 'hi LUL there')
    assert.equal(await input.evaluate((e) => e.childNodes.length), 0)
    await h.close()
  })

  test('emote suggestions are taken with Tab and Enter, and keep the code as text', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex())
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('10:30 ')
    assert.equal(await h.page.locator('.emote-suggest').count(), 0, 'a colon after a digit is no trigger')
    await h.page.keyboard.type(':lu')
    const rows = h.page.locator('.emote-suggest .suggest-row')
    await rows.first().waitFor()
    assert.deepEqual(await rows.locator('.suggest-code').allInnerTexts(), ['LUL', 'LULW'])
    assert.deepEqual(await rows.locator('.suggest-provider').allTextContents(), ['Twitch', 'BTTV'])
    await h.page.keyboard.press('ArrowDown')
    assert.ok(await rows.nth(1).evaluate((e) => e.classList.contains('active')))
    await h.page.keyboard.press('Tab')
    await h.page.locator('.emote-suggest').waitFor({ state: 'detached' })
    await input.locator('img.inline-emote[data-code="LULW"]').waitFor()
    await h.page.keyboard.type(':cat')
    await rows.first().waitFor()
    await h.page.keyboard.press('Enter')
    await input.locator('img.inline-emote[data-code="catJAM"]').waitFor()
    await h.page.keyboard.type('!')
    await h.page.keyboard.press('Enter')
    const send = await h.waitForCommand('send')
    assert.equal(send.params.text, '10:30 LULW catJAM !')
    await h.close()
  })

  test('mention suggestions come before emote suggestions and are picked with Enter', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex())
    await h.dispatch('chat', [
      chatItem(1, { username: 'lulfan', displayName: 'LulFan' }),
      chatItem(2, { username: 'bob', displayName: 'Bob' }),
    ])
    await h.dispatch('chatters', { channel: 'somechan', count: 3, broadcasters: ['somechan'], moderators: [], vips: [], viewers: [] })
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('@')
    const rows = h.page.locator('.user-suggest .suggest-row')
    await rows.first().waitFor()
    // The broadcaster ranks first; chatters seen in chat follow.
    assert.deepEqual(await rows.locator('.suggest-name').allInnerTexts(), ['somechan', 'LulFan', 'Bob'])
    assert.equal(await rows.first().locator('.role-tag').innerText(), 'Стример')
    await h.page.keyboard.type('-')
    await h.page.locator('.user-suggest').waitFor({ state: 'detached' })
    await h.page.keyboard.press('Backspace')
    // "@lu :lu" with the caret after "@lu": the mention at the caret and the emote at the end of
    // the draft both have suggestions; the mention list takes the keys first.
    await h.page.keyboard.type('lu :lu')
    await h.page.keyboard.press('Home')
    for (let i = 0; i < 3; i++) await h.page.keyboard.press('ArrowRight')
    await rows.first().waitFor()
    await h.page.locator('.emote-suggest .suggest-row').first().waitFor()
    assert.deepEqual(await rows.locator('.suggest-name').allTextContents(), ['LulFan'])
    await h.page.keyboard.press('Enter')
    await h.page.locator('.user-suggest').waitFor({ state: 'detached' })
    await h.page.locator('.emote-suggest').waitFor({ state: 'detached' })
    // The picked name and its space replaced "@lu"; the rest of the draft stayed as typed.
    await h.page.keyboard.press('End')
    await h.page.keyboard.type(' ok')
    await h.page.keyboard.press('Enter')
    const send = await h.waitForCommand('send')
    assert.equal(send.params.text, '@lulfan  :lu ok')
    await h.close()
  })

  // Each case types into an empty field and sends; `lines` is how many lines the field shows
  // just before the send, so a break that draws nothing is caught as well as one that is lost.
  const breakCases = [
    { name: 'at the end of the draft', keys: ['hello', 'Shift+Enter', 'second'], lines: 2, text: 'hello\nsecond' },
    { name: 'twice at the end, then text', keys: ['hello', 'Shift+Enter', 'Shift+Enter', 'x'], lines: 3, text: 'hello\n\nx' },
    { name: 'twice, one taken back', keys: ['hello', 'Shift+Enter', 'Shift+Enter', 'Backspace', 'x'], lines: 2, text: 'hello\nx' },
    {
      name: 'in the middle',
      keys: ['one two', 'Home', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'Shift+Enter', 'Shift+Enter', 'x'],
      lines: 3,
      text: 'one\n\nx two',
    },
  ]
  for (const c of breakCases) {
    test(`Shift+Enter ${c.name} shows the break at once and sends it as typed`, async () => {
      h = await openPage()
      await h.openChannel('somechan')
      const input = h.page.locator('#chat-input')
      await input.click()
      const lines = () =>
        input.evaluate((el) => {
          const style = getComputedStyle(el)
          const inner = el.scrollHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)
          return Math.round(inner / parseFloat(style.lineHeight))
        })
      assert.equal(await lines(), 1)
      let expected = 1
      for (const k of c.keys) {
        if (/^(Shift\+Enter|Backspace|Home|ArrowRight)$/.test(k)) await h.page.keyboard.press(k)
        else await h.page.keyboard.type(k)
        if (k === 'Backspace') expected -= 1
        if (k === 'Shift+Enter') {
          expected += 1
          // The new line is there before anything is typed on it.
          const deadline = Date.now() + 2000
          while ((await lines()) !== expected) {
            assert.ok(Date.now() < deadline, `after a Shift+Enter the field shows ${await lines()} lines, not ${expected}: ${await input.innerHTML()}`)
            await h.page.waitForTimeout(25)
          }
        }
      }
      assert.equal(await lines(), c.lines, await input.innerHTML())
      await h.page.keyboard.press('Enter')
      assert.equal((await h.waitForCommand('send')).params.text, c.text)
      await h.close()
    })
  }

  test('paste and drop insert plain text only', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex())
    const input = h.page.locator('#chat-input')
    await input.click()
    await input.evaluate((el) => {
      const dt = new DataTransfer()
      dt.setData('text/html', '<b>bold</b><img src=x onerror="window.__ran=1">')
      dt.setData('text/plain', 'pasted Kappa text')
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
    })
    await input.locator('img.inline-emote[data-code="Kappa"]').waitFor()
    assert.equal(await input.locator('b').count(), 0)
    assert.equal(await h.page.evaluate(() => window.__ran), undefined)
    await h.page.keyboard.press('End')
    await input.evaluate((el) => {
      const dt = new DataTransfer()
      dt.setData('text/html', '<i>dropped</i>')
      dt.setData('text/plain', ' dropped')
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await h.page.waitForFunction(() => document.querySelector('#chat-input').textContent.endsWith('dropped'))
    assert.equal(await input.locator('i').count(), 0)
    await h.page.keyboard.press('Enter')
    assert.equal((await h.waitForCommand('send')).params.text, 'pasted Kappa text dropped')
    await h.close()
  })
})
