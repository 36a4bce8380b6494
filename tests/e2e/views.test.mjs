import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { followItem } from './harness.mjs'
import { signedIn, signedOut, useBrowser } from './fixtures.mjs'

const follow = (login, displayName, isLive, viewerCount = 0) =>
  followItem(login, displayName, isLive, viewerCount, { streamTitle: isLive ? `${displayName} plays <b>chess</b>` : '' })

async function count(h, name) {
  return (await h.commands()).filter((c) => c.name === name).length
}

// Waits until the page has had the time to send a command it should not send.
async function settle(h, ms = 500) {
  await h.page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms)
}

describe('the views outside a channel', () => {
  const browser = useBrowser()

  test('the gate follows the sign-in phases; its buttons start the sign-in and open the activation page outside', async () => {
    const h = await browser.openPage()
    await h.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: browser.url })
    await h.dispatch('config', signedOut())
    const gate = h.page.locator('.gate-view')
    await gate.getByText('Вход в Twitch').waitFor()

    await gate.getByRole('button', { name: 'Войти через Twitch' }).click()
    await h.waitForCommand('authStart')

    await h.dispatch('auth', { phase: 'code', userCode: 'WDJBMJHT' })
    await gate.locator('.code-text', { hasText: 'WDJBMJHT' }).waitFor()
    await gate.getByText('Ожидание подтверждения на Twitch…').waitFor()
    await h.screenshot('views-gate-code.png')

    await gate.locator('.copy-btn').click()
    await gate.getByText('✅ Скопировано!').waitFor()
    assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), 'WDJBMJHT')

    const urlBefore = h.page.url()
    await gate.locator('.gate-open').click()
    await gate.locator('.gate-link').click()
    await h.waitForCommand('openUrl')
    const opened = (await h.commands()).filter((c) => c.name === 'openUrl').map((c) => c.params.url)
    assert.deepEqual(opened, ['https://www.twitch.tv/activate', 'https://www.twitch.tv/activate'])
    assert.equal(h.page.url(), urlBefore, 'the page itself never navigates')

    await h.dispatch('auth', { error: 'Authorization timed out', phase: 'error' })
    await gate.getByText('Authorization timed out').waitFor()
    await gate.getByRole('button', { name: 'Попробовать снова' }).click()
    assert.equal(await count(h, 'authStart'), 2)

    await h.dispatch('auth', { phase: 'error' })
    await gate.getByText('Ошибка авторизации').waitFor()

    await h.dispatch('auth', { phase: 'done' })
    await gate.getByText('Успешный вход! Загрузка…').waitFor()
    await h.dispatch('auth', { phase: 'something-else' })
    await gate.locator('.gate-action').waitFor({ state: 'detached' })
    await h.close()
  })

  test('the home tab lists 3 live channels by viewers, then 5 offline ones by name; a row enters its channel', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.dispatch('follows', {
      channels: [
        follow('zed', 'zed', false),
        follow('alpha', 'Alpha', true, 5),
        follow('mia', 'Mia', false),
        follow('beta', 'Beta', true, 1500),
        follow('ben', 'ben', false),
        follow('gamma', 'Gamma', true, 50),
        follow('ada', 'Ada', false),
        follow('yuki', 'Yuki', false),
      ],
      count: 8,
      user: { displayName: 'Viewer One', profileImageUrl: '' },
    })
    const rows = h.page.locator('.follow-row')
    await rows.first().waitFor()
    assert.deepEqual(await rows.locator('.follow-name').allInnerTexts(), ['Beta', 'Gamma', 'Alpha', 'Ada', 'ben', 'Mia', 'Yuki', 'zed'])
    assert.deepEqual(await h.page.locator('.group-label').allInnerTexts(), ['● LIVE', 'OFFLINE'])
    const labels = await h.page.locator('.follows-list > *').evaluateAll((els) => els.map((e) => e.className))
    assert.equal(labels[0], 'group-label live')
    assert.equal(labels[4], 'group-label')
    // Titles are text, never markup; the viewer count is localised.
    assert.equal(await rows.first().locator('.follow-title').innerText(), 'Beta plays <b>chess</b>')
    assert.match((await rows.first().locator('.follow-viewers').innerText()).replace(/\s/g, ' '), /^👁 1 500 · 1h 5m$/)
    await h.page.locator('.profile-name', { hasText: 'Viewer One' }).waitFor()
    await h.page.locator('.profile-count', { hasText: '8 followed' }).waitFor()
    await h.screenshot('views-follows.png')

    await rows.nth(1).click()
    assert.equal((await h.waitForCommand('connect')).params.channel, 'gamma')
    await h.page.locator('.channel-view').waitFor()
    await h.close()
  })

  test('the refresh button forces; tab returns within 1.5 s refresh once; a failed load says so and retries', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.waitForCommand('refreshFollows')
    await h.dispatch('follows', { channels: [], count: 0, error: 'me err: http: timed out', user: null })
    await h.page.getByText('Не удалось загрузить отслеживаемые каналы').waitFor()
    await h.page.getByText('me err: http: timed out').waitFor()
    assert.equal(await h.page.getByText('Нет отслеживаемых каналов').count(), 0, 'a failure is not an empty list')

    await h.page.getByRole('button', { name: 'Попробовать снова' }).click()
    assert.equal(await count(h, 'refreshFollows'), 2, 'the retry forces a refresh at once')
    await h.page.locator('.follows-list .spinner').waitFor()
    await h.dispatch('follows', { channels: [], count: 0, user: { displayName: 'V', profileImageUrl: '' } })
    const refresh = h.page.getByRole('button', { name: 'Обновить' })
    await h.page.getByText('Нет отслеживаемых каналов').waitFor()
    await refresh.click()
    await h.dispatch('follows', { channels: [], count: 0, user: { displayName: 'V', profileImageUrl: '' } })
    await refresh.click()
    assert.equal(await count(h, 'refreshFollows'), 4, 'two taps on the button send two')

    const nav = (label) => h.page.locator('.nav-btn', { hasText: label }).click()
    await nav('Поиск')
    await nav('Главная')
    await nav('Поиск')
    await nav('Главная')
    await settle(h, 200)
    assert.equal(await count(h, 'refreshFollows'), 4, 'returns within 1.5 s of the last refresh send none')
    await h.page.evaluate(() => new Promise((r) => setTimeout(r, 1600)))
    await nav('Поиск')
    await nav('Главная')
    await nav('Поиск')
    await nav('Главная')
    await settle(h, 200)
    assert.equal(await count(h, 'refreshFollows'), 5, 'two returns later send one')
    await h.close({ allowErrors: () => false })
  })

  test('browse asks for the next page once when scrolled near the end, and not again while it loads', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
    await h.waitForCommand('browseCategories')
    await h.waitForCommand('browseStreams')
    await h.page.getByText('Загрузка категорий…').waitFor()
    const page = (from, n) =>
      Array.from({ length: n }, (_, i) => ({
        boxArtUrl: 'https://img.example/{width}x{height}.jpg',
        displayName: `<i>Game ${from + i}</i>`,
        id: `g${from + i}`,
        name: `game_${from + i}`,
        tags: ['Tag'],
        viewersCount: 1050 * (from + i),
      }))
    await h.dispatch('browse.categories', { append: false, categories: page(1, 30), cursor: 'c1' })
    const cards = h.page.locator('.category-card')
    await cards.first().waitFor()
    assert.equal(await cards.first().locator('.category-name').innerText(), '<i>Game 1</i>')
    assert.equal(await cards.first().locator('img').getAttribute('src'), 'https://img.example/188x250.jpg')
    assert.equal((await cards.first().locator('.viewers').innerText()).trim(), '👁 1.1K')

    const content = h.page.locator('.browse-content')
    const scrollTo = (fromEnd) =>
      content.evaluate((el, d) => {
        el.scrollTop = el.scrollHeight - el.clientHeight - d
        el.dispatchEvent(new Event('scroll'))
      }, fromEnd)
    const more = async () => (await h.commands()).filter((c) => c.name === 'browseCategories' && c.params.cursor)
    await scrollTo(401)
    await settle(h, 200)
    assert.equal((await more()).length, 0, '401 pixels from the end is not near enough')
    await scrollTo(399)
    await h.waitForCommand('browseCategories', (c) => c.params.cursor === 'c1')
    await h.page.getByText('Загрузка следующих категорий…').waitFor()
    await scrollTo(100)
    await scrollTo(0)
    await settle(h, 200)
    assert.equal((await more()).length, 1, 'no second request while the first loads')

    // A failed further page keeps the list and offers the same page again.
    await h.dispatch('browse.categories', { append: true, categories: [], error: 'gql: http 503' })
    await h.page.getByText('Не удалось загрузить следующую страницу: gql: http 503').waitFor()
    assert.equal(await cards.count(), 30)
    await h.page.getByRole('button', { name: 'Загрузить ещё' }).click()
    assert.deepEqual((await more()).map((c) => c.params.cursor), ['c1', 'c1'])
    await h.dispatch('browse.categories', { append: true, categories: page(31, 5), cursor: null })
    await h.page.locator('.category-card').nth(34).waitFor()
    assert.equal(await h.page.getByRole('button', { name: 'Загрузить ещё' }).count(), 0)

    // A failed first page says that loading failed, not that nothing exists.
    await h.page.getByRole('button', { name: 'Прямой эфир' }).click()
    await h.dispatch('browse.streams', { append: false, error: 'http: connection refused', streams: [] })
    await h.page.getByText('Не удалось загрузить трансляции').waitFor()
    assert.equal(await h.page.getByText('Трансляции не найдены').count(), 0)
    await h.page.getByRole('button', { name: 'Попробовать снова' }).click()
    assert.equal(await count(h, 'browseStreams'), 2)
    await h.close()
  })

  test('browse streams: filter, language chips and sort orders; a card opens its channel', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
    await h.page.getByRole('button', { name: 'Прямой эфир' }).click()
    const stream = (login, viewers, language, startedAt) => ({
      displayName: login.toUpperCase(), duration: '2h', gameId: '1', gameName: 'Chess', id: `s-${login}`, language, login,
      profileImageUrl: '', startedAt, tags: ['Cozy'], thumbnailUrl: 'https://img.example/{width}x{height}.jpg', title: `${login} live`, viewerCount: viewers,
    })
    await h.dispatch('browse.streams', {
      append: false,
      cursor: null,
      streams: [stream('anna', 50, 'ru', '2026-12-15T10:00:00Z'), stream('bob', 5000, 'en', '2026-12-15T12:00:00Z'), stream('carl', 7, '', '2026-12-15T11:00:00Z')],
    })
    const names = () => h.page.locator('.stream-card .stream-title').allInnerTexts()
    await h.page.locator('.stream-card').first().waitFor()
    assert.deepEqual(await names(), ['bob live', 'anna live', 'carl live'])
    await h.page.locator('.sort-select').selectOption('viewers_asc')
    assert.deepEqual(await names(), ['carl live', 'anna live', 'bob live'])
    await h.page.locator('.sort-select').selectOption('recent')
    assert.deepEqual(await names(), ['bob live', 'carl live', 'anna live'])
    await h.page.locator('.chip', { hasText: 'Русский' }).click()
    assert.deepEqual(await names(), ['anna live'])
    await h.page.locator('.chip', { hasText: 'Все языки' }).click()
    await h.page.locator('.filter-input').fill('CAR')
    assert.deepEqual(await names(), ['carl live'])
    await h.page.locator('.filter-input').fill('nobody')
    await h.page.getByText('Трансляции не найдены').waitFor()
    await h.page.locator('.browse-view .clear-btn').click()
    await h.page.locator('.stream-card').nth(2).waitFor()
    await h.page.locator('.stream-card', { hasText: 'anna live' }).click()
    assert.equal((await h.waitForCommand('connect')).params.channel, 'anna')
    await h.close()
  })

  test('a category opens its own live streams, says when they failed, and closes again', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
    await h.dispatch('browse.categories', {
      append: false,
      categories: [{ boxArtUrl: '', displayName: 'Just Chatting', id: 'g1', name: 'just_chatting', tags: ['IRL', 'Talk'], viewersCount: 2_500_000 }],
      cursor: null,
    })
    await h.page.locator('.category-card').click()
    assert.equal((await h.waitForCommand('browseCategoryStreams')).params.name, 'just_chatting')
    const detail = h.page.locator('.category-detail')
    await detail.getByText('👁 2.5M зрителей').waitFor()
    await h.page.getByText('Загрузка прямых эфиров…').waitFor()
    assert.equal(await h.page.locator('.subtabs').count(), 0, 'no sub-tabs while a category is open')

    // An answer for another category is not this one's.
    await h.dispatch('browse.category_streams', { append: false, category: 'chess', cursor: null, streams: [{ id: 'x', login: 'wrong' }] })
    await h.dispatch('browse.category_streams', { append: false, category: 'just_chatting', error: 'gql: http 502', streams: [] })
    await h.page.getByText('Не удалось загрузить трансляции категории').waitFor()
    assert.equal(await h.page.locator('.stream-card').count(), 0)
    await h.page.getByRole('button', { name: 'Попробовать снова' }).click()
    assert.equal(await count(h, 'browseCategoryStreams'), 2)
    await h.dispatch('browse.category_streams', {
      append: false, category: 'just_chatting', cursor: null,
      streams: [{ displayName: 'Talker', id: 's1', language: 'en', login: 'talker', tags: [], thumbnailUrl: '', title: 'Morning talk', viewerCount: 10 }],
    })
    await h.page.locator('.stream-card', { hasText: 'Morning talk' }).waitFor()
    assert.equal(await h.page.locator('.stream-card .stream-name').innerText(), 'Talker', 'no game name inside its own category')

    await h.page.getByRole('button', { name: 'Все категории' }).click()
    await h.page.locator('.category-card').waitFor()
    await h.page.locator('.subtabs').waitFor()
    await h.close()
  })

  test('search sends its command once typing stops, never for a query cleared in time, and opens a hit', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Поиск' }).click()
    const input = h.page.locator('.search-input')
    await h.page.getByText('Найдите любой канал').waitFor()

    await input.pressSequentially('abc', { delay: 30 })
    await input.press('Backspace')
    await input.press('Backspace')
    await input.press('Backspace')
    await settle(h, 600)
    assert.equal(await count(h, 'searchChannels'), 0, 'a query cleared within 350 ms sends nothing')

    await input.pressSequentially('chess', { delay: 30 })
    assert.equal(await count(h, 'searchChannels'), 0, 'nothing while typing')
    assert.equal((await h.waitForCommand('searchChannels')).params.query, 'chess')
    await settle(h, 500)
    assert.equal(await count(h, 'searchChannels'), 1)

    await h.dispatch('search.channels', { query: 'chess', results: [] })
    await h.page.getByText('Ничего не найдено').waitFor()
    await h.page.getByText('По запросу «chess» каналы не найдены. Попробуйте другой запрос.').waitFor()

    await input.press('Enter')
    await h.waitForCommand('searchChannels', () => true)
    assert.equal(await count(h, 'searchChannels'), 2, 'Enter searches at once')
    await h.dispatch('search.channels', { error: 'gql: http 500', query: 'chess', results: [] })
    await h.page.getByText('Не удалось выполнить поиск').waitFor()
    await h.page.getByRole('button', { name: 'Попробовать снова' }).click()
    assert.equal(await count(h, 'searchChannels'), 3)
    await h.dispatch('search.channels', {
      query: 'chess',
      results: [
        { displayName: 'ChessMaster', gameName: 'Chess', id: '1', isLive: true, login: 'chessmaster', profileImageUrl: '', title: 'Blitz', viewerCount: 1234 },
        { displayName: 'Шахматы', gameName: '', id: '2', isLive: false, login: 'shakh', profileImageUrl: '', title: '', viewerCount: 0 },
      ],
    })
    const rows = h.page.locator('.search-row')
    await rows.nth(1).waitFor()
    assert.equal(await rows.nth(0).locator('.hit-login').count(), 0, 'the login is not repeated when it only differs in case')
    assert.match(await rows.nth(0).innerText(), /1\.2K/)
    assert.equal(await rows.nth(1).locator('.hit-login').innerText(), '(shakh)')
    await rows.nth(1).getByText('Оффлайн').waitFor()

    await h.page.locator('.search-view .clear-btn').click()
    await h.page.getByText('Найдите любой канал').waitFor()
    assert.equal(await h.page.evaluate(() => document.activeElement?.className), 'search-input')
    await input.fill('chess')
    await h.dispatch('search.channels', { query: 'chess', results: [{ displayName: 'ChessMaster', id: '1', isLive: true, login: 'chessmaster', viewerCount: 3 }] })
    await rows.first().click()
    assert.equal((await h.waitForCommand('connect')).params.channel, 'chessmaster')
    await h.close()
  })

  test('settings: the account, clearing the cache removes the stored quality, signing out returns to the gate', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.evaluate(() => {
      localStorage.setItem('qel_preferred_quality', '720p60')
      sessionStorage.setItem('something', '1')
    })
    await h.page.locator('.nav-btn', { hasText: 'Настройки' }).click()
    const view = h.page.locator('.settings-view')
    await view.getByText('Авторизован в Twitch').waitFor()
    await view.getByText('viewer', { exact: true }).waitFor()
    assert.match(await view.locator('.about-version').innerText(), /^Версия \d+(\.\d+)+ \(Native \+ WebView\)$/)
    assert.equal(await view.locator('[role="switch"][aria-checked="true"]').count(), 4)

    await view.getByRole('button', { name: 'Очистить' }).click()
    await view.getByText('✅ Очищено').waitFor()
    assert.deepEqual(await h.page.evaluate(() => [localStorage.getItem('qel_preferred_quality'), sessionStorage.length]), [null, 0])

    await view.getByRole('button', { name: 'Выход' }).click()
    await h.waitForCommand('authLogout')
    await h.page.locator('.gate-view').waitFor()
    await h.close()
  })
})
