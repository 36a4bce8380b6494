// Helpers shared by the player's browser tests.
import assert from 'node:assert/strict'

// A "stream" event of the test channel, live since now.
export const liveStream = () => ({
  gameName: '',
  live: true,
  profileImageUrl: null,
  startedAt: new Date().toISOString(),
  title: 'Test broadcast',
  userName: 'testchan',
  viewerCount: 1,
})

// The texts of the "log" commands the page sent so far.
export const logLines = async (h) => (await h.commands()).filter((c) => c.name === 'log').map((c) => c.params.msg)

// Polls `check` until it gives a true value, failing with the page's log after `timeout` ms.
export async function until(h, what, check, timeout = 20000) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    assert.ok(Date.now() < deadline, `${what} did not happen within ${timeout} ms:\n${(await logLines(h)).join('\n')}`)
    await h.page.waitForTimeout(50)
  }
}
