// Emote and badge hosts: BTTV, 7TV and the streaming service's REST badge and emote lists.
//
// Realistic answers for the global lists and for the channel with room id 4242 (other channels
// get the services' "not found" answers). Every route can be switched to a slow or a broken
// mode, and scripted answers of the fake's own control API still win over these handlers.
//
// Control endpoints under /__fake/:
//   POST emotes/mode {path, mode, delay_ms?}   mode: "ok" | "slow" (answer after delay_ms,
//                                              default 10000) | "broken" (cut-off JSON) |
//                                              "error" (500) ; path as routed, without query
//   POST emotes/reset                          every route back to "ok"
'use strict';

const ROOM = '4242';

const bttvGlobal = [
  { id: '54fa8f1401e468494b85b537', code: ':tf:', imageType: 'png', animated: false, userId: '5561169bd6b9d206222a8c19' },
  { id: '5e76d338d6581c3724c0f0b2', code: 'cvHazmat', imageType: 'png', animated: false },
  { id: '566ca04265dbbdab32ec054a', code: 'FeelsBadMan', imageType: 'png', animated: false },
  { id: '5f1b0186cf6d2144653d2970', code: 'catJAM', imageType: 'gif', animated: true },
  { id: 'shared-with-7tv', code: 'LUL', imageType: 'png', animated: false },
];
const bttvChannel = {
  id: '5a3a0f7a8c9b0c2a8e000001', bots: [], avatar: 'https://img.test/avatar.png',
  channelEmotes: [
    { id: '5ada077451d4120ea3918426', code: 'blobDance', imageType: 'gif', animated: true, userId: 'u1' },
    { id: 'chan-ff', code: 'FeelsBadMan', imageType: 'png', animated: false, userId: 'u1' },
  ],
  sharedEmotes: [
    { id: '5b1740221c5a6065a7bad4b5', code: 'PepePls', imageType: 'gif', animated: true, user: { id: 'u2', name: 'x' } },
  ],
};
const sevenTvEmote = (id, name, animated) => ({
  id, name, flags: 0,
  data: { id, name, animated, host: { url: `//cdn.7tv.test/emote/${id}`, files: [{ name: '2x.webp', width: 64, height: 64 }] } },
});
const sevenTvGlobal = {
  id: '62cdd34e72a832540de95857', name: 'Global Emotes', flags: 0,
  emotes: [sevenTvEmote('60ae958e229664e8667aea38', 'EZ', false), sevenTvEmote('60aea0a3229664e866eb1a81', 'LUL', false),
    sevenTvEmote('60b0c36388e8246a4b120d7e', 'Clap', true)],
};
const sevenTvUser = {
  id: '60ae8fc0ea50f43c9e1ddf67', platform: 'TWITCH', username: 'streamer',
  emote_set: { id: '6100000000000000000000aa', name: 'streamer emotes', emotes: [sevenTvEmote('6100000000000000000000a1', 'peepoHappy', false),
    sevenTvEmote('6100000000000000000000a2', 'EZ', true)] },
};

const badgesGlobal = { data: [
  { set_id: 'subscriber', versions: [
    { id: '0', image_url_1x: 'https://img.test/badges/v1/global-sub-0/1', image_url_2x: 'https://img.test/badges/v1/global-sub-0/2' },
    { id: '3', image_url_1x: 'https://img.test/badges/v1/global-sub-3/1', image_url_2x: 'https://img.test/badges/v1/global-sub-3/2' }] },
  { set_id: 'moderator', versions: [{ id: '1', image_url_1x: 'https://img.test/badges/v1/mod/1', image_url_2x: 'https://img.test/badges/v1/mod/2' }] },
] };
const badgesChannel = { data: [
  { set_id: 'subscriber', versions: [
    { id: '0', image_url_1x: 'https://img.test/badges/v1/chan-sub-0/1', image_url_2x: 'https://img.test/badges/v1/chan-sub-0/2' },
    { id: '12', image_url_1x: 'https://img.test/badges/v1/chan-sub-12/1', image_url_2x: 'https://img.test/badges/v1/chan-sub-12/2' }] },
] };
const emotesGlobal = { data: [
  { id: '25', name: 'Kappa', format: ['static'], scale: ['1.0', '2.0', '3.0'], theme_mode: ['light', 'dark'] },
  { id: '425618', name: 'LUL', format: ['static'], scale: ['1.0'], theme_mode: ['dark'] },
], template: 'https://img.test/emoticons/v2/{{id}}/{{format}}/{{theme_mode}}/{{scale}}' };
const emotesChannel = { data: [
  { id: 'emotesv2_aa', name: 'streamerHi', tier: '1000', emote_type: 'subscriptions', emote_set_id: '1', format: ['static', 'animated'], owner_id: ROOM },
  { id: 'emotesv2_bb', name: 'streamerFollow', tier: '', emote_type: 'follower', emote_set_id: '2', format: ['static'], owner_id: ROOM },
  { id: 'emotesv2_cc', name: 'streamerBits', tier: '', emote_type: 'bitstier', emote_set_id: '3', format: ['static'], owner_id: ROOM },
] };

function register(fake) {
  const modes = new Map(); // path -> { mode, delay_ms }

  const serve = (pathname, answer) => {
    fake.route('GET', pathname, async (req, res, record) => {
      const m = modes.get(pathname) || { mode: 'ok' };
      if (m.mode === 'slow') {
        await new Promise((r) => setTimeout(r, m.delay_ms || 10000));
        if (res.destroyed || req.socket.destroyed) return;
      }
      if (m.mode === 'error') return fake.json(res, 500, { message: 'internal error' });
      if (m.mode === 'broken') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end('{"emotes":[{"id":"x","name":');
      }
      const [status, value] = answer(new URLSearchParams(record.query));
      return fake.json(res, status, value);
    });
  };

  serve('/3/cached/emotes/global', () => [200, bttvGlobal]);
  serve(`/3/cached/users/twitch/${ROOM}`, () => [200, bttvChannel]);
  serve('/v3/emote-sets/global', () => [200, sevenTvGlobal]);
  serve(`/v3/users/twitch/${ROOM}`, () => [200, sevenTvUser]);
  serve('/helix/chat/badges/global', () => [200, badgesGlobal]);
  serve('/helix/chat/badges', (q) => [200, q.get('broadcaster_id') === ROOM ? badgesChannel : { data: [] }]);
  serve('/helix/chat/emotes/global', () => [200, emotesGlobal]);
  serve('/helix/chat/emotes', (q) => [200, q.get('broadcaster_id') === ROOM ? emotesChannel : { data: [], template: '' }]);
  fake.ready('emotes_room_id', ROOM);

  fake.control('POST', 'emotes/mode', (req, res, body, url, input) => {
    if (!input.path || !['ok', 'slow', 'broken', 'error'].includes(input.mode)) {
      return fake.json(res, 400, { error: 'path and a mode of ok, slow, broken or error required' });
    }
    modes.set(input.path, { mode: input.mode, delay_ms: input.delay_ms });
    return fake.json(res, 200, { ok: true });
  });
  fake.control('POST', 'emotes/reset', (req, res) => { modes.clear(); fake.json(res, 200, { ok: true }); });
  fake.onReset(() => modes.clear());
}

module.exports = { register };
