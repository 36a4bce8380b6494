import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { useBrowser } from './fixtures.mjs'

const rewards = [
  { id: 'r100', title: 'Hydrate', prompt: 'Drink some water', cost: 100, is_enabled: true, is_paused: false,
    is_in_stock: true, require_user_input: false, background_color: '#00C7AC', image_url: '/img/hydrate.png' },
  { id: 'say', title: 'Say it', prompt: 'Your words on stream', cost: 10, is_enabled: true, is_paused: false,
    is_in_stock: true, require_user_input: true, background_color: 'red;background:url(/img/x.png)', image_url: null },
  { id: 'a-emote', title: 'Pick an emote', cost: 50, is_enabled: true, is_paused: false, is_in_stock: true,
    require_user_input: false, background_color: null, image_url: null, automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK' },
  { id: 'off', title: 'Switched off', cost: 1, is_enabled: false, is_paused: false, is_in_stock: true },
  { id: 'paused', title: 'Later', cost: 5, is_enabled: true, is_paused: true, is_in_stock: true },
  { id: 'gone', title: '<img src=/img/evil.png onerror=alert(1)>', cost: 20, is_enabled: true, is_paused: false,
    is_in_stock: false },
]
const subEmotes = [
  { id: 'e1', token: 'chanHype' },
  { id: 'e2', token: 'chanLove' },
]

async function openSheet(h, { channel = 'somechan', balance = 99, list = rewards } = {}) {
  await h.openChannel(channel)
  await h.dispatch('rewards', { balance, channelId: '42', rewards: list, subEmotes })
  await h.page.locator('.points-chip').click()
  await h.page.locator('.rewards-sheet').waitFor()
}

const card = (h, title) => h.page.locator('.reward-card', { hasText: title })

// The command's members in the order they were written into its address.
function orderedParams(command) {
  const query = command.url.slice(command.url.indexOf('?') + 1)
  return query.split('&').map((p) => decodeURIComponent(p.slice(0, p.indexOf('='))))
}

describe('the rewards sheet', () => {
  const browser = useBrowser()

  test('lists enabled rewards by cost; one costing 100 with 99 points is disabled; texts stay text', async () => {
    const h = await browser.openPage()
    await openSheet(h)
    assert.equal(await h.page.locator('.sheet-balance').innerText(), '◆99')
    assert.deepEqual(await h.page.locator('.reward-title').allTextContents(),
      ['Later', 'Say it', '<img src=/img/evil.png onerror=alert(1)>', 'Pick an emote', 'Hydrate'])
    assert.equal(await h.page.locator('.rewards-sheet img[src*="evil"]').count(), 0, 'a title is never markup')
    assert.equal(await card(h, 'Hydrate').locator('.reward-status').textContent(), ' Недостаточно баллов ')
    assert.equal(await card(h, 'Later').locator('.reward-status').textContent(), 'Приостановлено')
    assert.equal(await card(h, 'evil').locator('.reward-status').textContent(), 'Закончилось')
    assert.equal(await card(h, 'Say it').locator('.reward-status').count(), 0)
    assert.equal(await card(h, 'Hydrate').getAttribute('aria-disabled'), 'true')
    assert.equal(await card(h, 'Hydrate').locator('.reward-cost').textContent(), '◆100')
    // A colour from the service is used only when it is a plain hex colour.
    const accent = (title) => card(h, title).evaluate((el) => el.style.getPropertyValue('--reward-accent'))
    assert.equal(await accent('Hydrate'), '#00C7AC')
    assert.equal(await accent('Say it'), '#9146ff')
    assert.equal(await accent('Pick an emote'), '#9146ff')
    await card(h, 'Hydrate').click({ force: true })
    await card(h, 'Later').click({ force: true })
    assert.equal(await h.page.locator('.reward-detail').count(), 0, 'a disabled card does nothing')
    await h.screenshot('rewards-sheet.png')

    // A click on the backdrop closes the sheet.
    await h.page.mouse.click(10, 10)
    await h.page.locator('.rewards-sheet').waitFor({ state: 'detached' })
    assert.deepEqual((await h.commands()).filter((c) => c.name === 'redeemReward'), [])
    await h.close()
  })

  test("in the viewer's own channel the same reward is available and the balance is endless", async () => {
    const h = await browser.openPage()
    await openSheet(h, { channel: 'Viewer' })
    assert.equal(await h.page.locator('.sheet-balance').innerText(), '◆∞')
    assert.equal(await card(h, 'Hydrate').locator('.reward-status').count(), 0)
    await card(h, 'Hydrate').click()
    await h.page.locator('.reward-detail').waitFor()
    assert.equal(await h.page.locator('.sheet-redeem').innerText(), 'Получить за ◆ 100')
    await h.page.locator('.sheet-redeem').click()
    const sent = await h.waitForCommand('redeemReward')
    assert.deepEqual(orderedParams(sent), ['channel_id', 'reward_id', 'title', 'cost', 'prompt', 'input', 'automatic_type'])
    assert.deepEqual(sent.params, {
      channel_id: '42', reward_id: 'r100', title: 'Hydrate', cost: '100', prompt: 'Drink some water', input: '',
      automatic_type: '',
    })
    assert.equal(await h.page.locator('.sheet-redeem').innerText(), 'Отправка…')
    assert.ok(await h.page.locator('.sheet-redeem').isDisabled())
    await h.close()
  })

  test('an input reward cannot be sent with spaces only; its answer closes the sheet with a banner', async () => {
    const h = await browser.openPage()
    await openSheet(h, { balance: 5000 })
    await card(h, 'Say it').click()
    const field = h.page.locator('.detail-input')
    await field.waitFor()
    assert.equal(await field.evaluate((el) => document.activeElement === el), true, 'the field is focused')
    assert.equal(await field.getAttribute('placeholder'), 'Введите ваше сообщение...')
    assert.equal(await field.getAttribute('maxlength'), '500')
    const redeem = h.page.locator('.sheet-redeem')
    assert.ok(await redeem.isDisabled())
    await field.fill('     ')
    assert.ok(await redeem.isDisabled(), 'spaces only')
    await redeem.click({ force: true })
    await field.fill(`  hello  ${'x'.repeat(600)}`)
    assert.equal((await field.inputValue()).length, 500)
    assert.ok(await redeem.isEnabled())
    await redeem.click()
    const sent = await h.waitForCommand('redeemReward')
    assert.equal(sent.params.input, `hello  ${'x'.repeat(491)}`)
    assert.equal(sent.params.prompt, 'Your words on stream')
    assert.equal((await h.commands()).filter((c) => c.name === 'redeemReward').length, 1)

    await h.dispatch('rewards.redeemed', { balance: 4990, cost: 10, id: 't1', rewardId: 'say', success: true, title: 'Say it' })
    await h.page.locator('.rewards-sheet').waitFor({ state: 'detached' })
    const banner = h.page.locator('.status-banner')
    assert.equal(await banner.innerText(), 'Награда "Say it" успешно получена!')
    assert.equal(await banner.evaluate((el) => el.classList.contains('error')), false)
    assert.equal(await h.page.locator('.points-balance').innerText(), '5K')

    // A refusal keeps the sheet open on the reward and shows the reason as an error.
    await h.page.locator('.points-chip').click()
    await card(h, 'Say it').click()
    await h.page.locator('.detail-input').fill('again')
    await h.page.locator('.sheet-redeem').click()
    await h.dispatch('rewards.redeemed', { error: 'Недостаточно баллов', rewardId: 'say', success: false })
    await h.page.locator('.status-banner.error', { hasText: 'Недостаточно баллов' }).waitFor()
    assert.ok(await h.page.locator('.rewards-sheet').isVisible())
    assert.ok(await h.page.locator('.sheet-redeem').isEnabled(), 'the viewer may try again')
    await h.page.locator('.status-banner').waitFor({ state: 'detached', timeout: 8000 })
    await h.close()
  })

  test('the chosen-emote reward sends the emote id as input and its token as prompt', async () => {
    const h = await browser.openPage()
    await openSheet(h, { balance: 5000 })
    await card(h, 'Pick an emote').click()
    await h.page.getByText('Выберите смайлик подписчика:').waitFor()
    assert.deepEqual(await h.page.locator('.sub-token').allTextContents(), ['chanHype', 'chanLove'])
    assert.equal(await h.page.locator('.sub-emote.chosen .sub-token').textContent(), 'chanHype', 'the first is chosen')
    assert.equal(await h.page.locator('.sheet-redeem').innerText(), 'Разблокировать chanHype за ◆ 50')
    await h.page.locator('.sub-emote', { hasText: 'chanLove' }).click()
    assert.equal(await h.page.locator('.sheet-redeem').innerText(), 'Разблокировать chanLove за ◆ 50')
    await h.page.locator('.sheet-redeem').click()
    const sent = await h.waitForCommand('redeemReward')
    assert.deepEqual(sent.params, {
      channel_id: '42', reward_id: 'a-emote', title: 'Pick an emote', cost: '50', prompt: 'chanLove', input: 'e2',
      automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK',
    })
    // Cancel goes back to the list.
    await h.page.locator('.sheet-cancel').click()
    await h.page.locator('.reward-list').waitFor()
    await h.close()
  })

  test('no rewards yet: the sheet says so, and why when their read failed', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.page.locator('.points-chip').click()
    await h.page.getByText('Награды для этого канала пока не загружены').waitFor()
    // A failed read says why and when the points task tries again (each of its 20 s cycles);
    // the next answer replaces it.
    await h.dispatch('points', { error: 'gql 500 Internal Server Error: down' })
    const failed = h.page.locator('.sheet-empty[role=alert]')
    await failed.waitFor()
    assert.equal(await failed.innerText(),
      '⚠️\nНе удалось загрузить награды канала: gql 500 Internal Server Error: down\nСледующая попытка — в течение 20 секунд')
    assert.equal(await h.page.locator('.points-balance').innerText(), '—')
    await h.dispatch('rewards', { balance: 99, channelId: '42', rewards, subEmotes })
    await failed.waitFor({ state: 'detached' })
    await card(h, 'Hydrate').waitFor()
    await h.page.locator('.sheet-close').click()
    await h.page.locator('.rewards-sheet').waitFor({ state: 'detached' })
    await h.close()
  })
})

describe('the chatters dialog', () => {
  const browser = useBrowser()

  const chatters = {
    channel: 'somechan', count: 0, broadcasters: ['somechan'], moderators: ['modone', 'helperbot'],
    vips: ['vipper'], viewers: ['alice', 'ROBOTnik', 'bob', 'nightbot'],
  }

  async function openDialog(h) {
    await h.openChannel('somechan')
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    await h.page.locator('.chatters-modal').waitFor()
  }

  test('asks for the list, lists it by role, filters it, and a click adds the mention once', async () => {
    const h = await browser.openPage()
    await openDialog(h)
    await h.waitForCommand('fetchChatters', (c) => c.params.channel === 'somechan')
    await h.page.getByText('Загрузка пользователей…').waitFor()
    await h.dispatch('chatters', chatters)
    await h.page.locator('.chatters-section').first().waitFor()
    const sections = () =>
      h.page.locator('.chatters-section').evaluateAll((s) =>
        s.map((x) => [x.querySelector('.section-title').textContent, x.querySelector('.section-count').textContent,
          [...x.querySelectorAll('.chatter-login')].map((b) => b.textContent.trim())]))
    assert.deepEqual(await sections(), [
      ['Стример', '1', ['somechan']],
      ['Модераторы', '1', ['modone']],
      ['VIP', '1', ['vipper']],
      ['Боты', '2', ['helperbot', 'nightbot']],
      ['Чаттеры', '3', ['alice', 'ROBOTnik', 'bob']],
    ])
    assert.equal(await h.page.locator('.chatters-total').innerText(), '8')
    assert.equal(await h.page.locator('.chatters-section[data-role="moderator"] img.section-badge').count(), 1)
    assert.equal(await h.page.locator('.chatters-section[data-role="viewer"] .section-badge.person').count(), 1)
    await h.screenshot('chatters-dialog.png')

    await h.page.locator('.chatters-filter input').fill('BOT')
    assert.deepEqual(await sections(), [['Боты', '2', ['helperbot', 'nightbot']], ['Чаттеры', '1', ['ROBOTnik']]])
    await h.page.locator('.chatters-filter input').fill('nobody')
    await h.page.getByText('Пользователь не найден').waitFor()
    await h.page.locator('.filter-clear').click()
    assert.equal((await sections()).length, 5)

    // The mention goes into the draft and the input gets the focus; typing goes on after it.
    await h.page.locator('.chatter-login', { hasText: 'alice' }).click()
    await h.page.locator('.chatters-modal').waitFor({ state: 'detached' })
    assert.equal(await h.page.evaluate(() => document.activeElement?.id), 'chat-input')
    await h.page.keyboard.type('hi')
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    assert.equal(await h.page.locator('.chatters-filter input').inputValue(), '', 'the filter starts empty')
    await h.page.locator('.chatter-login', { hasText: 'bob' }).click()
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    await h.page.locator('.chatter-login', { hasText: 'bob' }).click()
    await h.page.locator('.send-btn').click()
    const sent = await h.waitForCommand('send')
    assert.equal(sent.params.text, '@alice hi @bob')
    await h.close()
  })

  test('a failed fetch shows its error and a retry; the next channel starts with no chatters', async () => {
    const h = await browser.openPage()
    await openDialog(h)
    await h.waitForCommand('fetchChatters', (c) => c.params.channel === 'somechan')
    await h.dispatch('chatters', { channel: 'somechan', error: 'gql 500 Internal Server Error: down' })
    const failure = h.page.locator('.chatters-error')
    await failure.getByText('Не удалось загрузить список пользователей: gql 500 Internal Server Error: down').waitFor()
    assert.equal(await h.page.getByText('Загрузка пользователей…').count(), 0, 'no endless spinner')
    const fetches = () => h.commands().then((cs) => cs.filter((c) => c.name === 'fetchChatters').length)
    const before = await fetches()
    await failure.locator('.chatters-retry', { hasText: 'Повторить' }).click()
    assert.equal(await fetches(), before + 1)
    assert.deepEqual((await h.commands()).filter((c) => c.name === 'fetchChatters').at(-1).params, { channel: 'somechan' })
    await h.page.getByText('Загрузка пользователей…').waitFor()
    assert.equal(await failure.count(), 0)
    await h.dispatch('chatters', { ...chatters, count: 77 })
    await h.page.locator('.chatters-section').first().waitFor()
    assert.equal(await h.page.locator('.chatters-total').innerText(), '77')
    await h.page.locator('.chatters-close').click()

    // Another channel: neither the old list nor its count (the one the bottom bar shows), and a
    // late answer for the old one stays out.
    await h.page.locator('.info-back').click()
    await h.openChannel('nextchan')
    await h.dispatch('chatters', { ...chatters, count: 77 })
    await h.dispatch('chat', [chatItem(1, { messageHtml: 'after the late list' })])
    await h.page.locator('#chat-container .msg', { hasText: 'after the late list' }).waitFor()
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    await h.waitForCommand('fetchChatters', (c) => c.params.channel === 'nextchan')
    await h.page.getByText('Загрузка пользователей…').waitFor()
    assert.equal(await h.page.locator('.chatters-total').innerText(), '0')
    assert.equal(await h.page.locator('.chatter-login').count(), 0)
    await h.close()
  })

  test('refresh asks again; the backdrop and the close button close the dialog', async () => {
    const h = await browser.openPage()
    await openDialog(h)
    await h.dispatch('chatters', chatters)
    const before = (await h.commands()).filter((c) => c.name === 'fetchChatters').length
    await h.page.locator('.chatters-refresh').click()
    await h.page.waitForFunction(() => document.querySelector('.chatters-refresh.spinning'))
    assert.equal((await h.commands()).filter((c) => c.name === 'fetchChatters').length, before + 1)
    await h.dispatch('chatters', { ...chatters, count: 1234 })
    await h.page.waitForFunction(() => !document.querySelector('.chatters-refresh.spinning'))
    assert.match(await h.page.locator('.chatters-total').innerText(), /^1\D?234$/)
    await h.page.mouse.click(3, 3)
    await h.page.locator('.chatters-modal').waitFor({ state: 'detached' })
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    await h.page.locator('.chatters-close').click()
    await h.page.locator('.chatters-modal').waitFor({ state: 'detached' })
    await h.close()
  })
})
