// The OAuth host's device-authorisation grant (RFC 8628): POST /oauth2/device issues a device
// code and a user code, POST /oauth2/token answers the polls. Refusals follow RFC 8628:
// status 400 and {"error": "authorization_pending" | "slow_down" | "access_denied" |
// "expired_token"}; a grant answers 200 with the access token and consumes the device code.
//
// Each poll of a device code takes the next step of the code's plan when it has one
// ("pending", "slow_down", "denied", "expired", "success"); once the plan is used up the code
// follows its state: approved or denied over the control API, expired after "expires_in"
// seconds, pending otherwise.
//
// Control endpoints under /__fake/:
//   POST oauth/device {user_code?, device_code?, interval?, expires_in?, plan?, token?, omit?}
//        how the next device code is issued ("omit": answer members to leave out; "interval"
//        or "expires_in" null leaves that member out too)
//   POST oauth/approve {user_code?, token?}   grant the code (default: the newest one)
//   POST oauth/deny {user_code?}              refuse it
//   GET  oauth/devices                        the codes issued, with their polls
//   POST oauth/reset                          forget every code and the next-code settings
// Answers scripted for these paths over /__fake/route still win over this module.
'use strict';

const crypto = require('crypto');

const LETTERS = 'ABCDEFGHJKLMNPQRSTUVWXYZ';

function randomUserCode() {
  let out = '';
  for (let i = 0; i < 8; i++) out += LETTERS[crypto.randomInt(LETTERS.length)];
  return out;
}

function register(fake) {
  let next = {};
  let devices = new Map(); // device_code -> state
  let newest = null;

  const refuse = (res, error, description) =>
    fake.json(res, 400, { error, error_description: description || error });

  fake.route('POST', '/oauth2/device', (req, res, record) => {
    const form = new URLSearchParams(record.body);
    if (!form.get('client_id')) return refuse(res, 'invalid_client', 'missing client_id');
    const cfg = next;
    next = {};
    const d = {
      device_code: cfg.device_code || crypto.randomBytes(20).toString('hex'),
      user_code: cfg.user_code || randomUserCode(),
      interval: cfg.interval === undefined ? 5 : cfg.interval,
      expires_in: cfg.expires_in === undefined ? 1800 : cfg.expires_in,
      plan: Array.isArray(cfg.plan) ? cfg.plan.slice() : [],
      token: cfg.token || `tok-${crypto.randomBytes(8).toString('hex')}`,
      scopes: form.get('scopes') || '',
      issued_ms: Date.now(),
      state: 'pending',
      polls: [],
    };
    devices.set(d.device_code, d);
    newest = d;
    const answer = {
      device_code: d.device_code,
      expires_in: d.expires_in,
      interval: d.interval,
      user_code: d.user_code,
      verification_uri: 'https://www.twitch.tv/activate',
    };
    for (const k of Object.keys(answer)) if (answer[k] === null) delete answer[k];
    for (const k of cfg.omit || []) delete answer[k];
    return fake.json(res, 200, answer);
  });

  fake.route('POST', '/oauth2/token', (req, res, record) => {
    const form = new URLSearchParams(record.body);
    if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:device_code') {
      return refuse(res, 'unsupported_grant_type');
    }
    if (!form.get('client_id')) return refuse(res, 'invalid_client', 'missing client_id');
    const d = devices.get(form.get('device_code') || '');
    if (!d || d.consumed) return refuse(res, 'invalid_grant', 'invalid device code');

    let step = d.plan.length ? d.plan.shift() : null;
    if (!step) {
      const expired = typeof d.expires_in === 'number' && Date.now() - d.issued_ms > d.expires_in * 1000;
      step = d.state === 'pending' && expired ? 'expired' : d.state;
    }
    d.polls.push({ time_ms: record.time_ms, step });
    switch (step) {
      case 'success':
        d.consumed = true;
        return fake.json(res, 200, {
          access_token: d.token,
          expires_in: 14400,
          refresh_token: `refresh-${d.device_code.slice(0, 8)}`,
          scope: d.scopes.split(' ').filter(Boolean),
          token_type: 'bearer',
        });
      case 'slow_down': return refuse(res, 'slow_down');
      case 'denied': return refuse(res, 'access_denied', 'the user refused the request');
      case 'expired': return refuse(res, 'expired_token', 'the device code has expired');
      default: return refuse(res, 'authorization_pending');
    }
  });

  const pick = (input) => {
    if (input && input.user_code) {
      for (const d of devices.values()) if (d.user_code === input.user_code) return d;
      return null;
    }
    return newest;
  };

  fake.control('POST', 'oauth/device', (req, res, body, url, input) => {
    next = input || {};
    fake.json(res, 200, { ok: true });
  });
  fake.control('POST', 'oauth/approve', (req, res, body, url, input) => {
    const d = pick(input);
    if (!d) return fake.json(res, 404, { error: 'no such device code' });
    d.state = 'success';
    if (input && input.token) d.token = input.token;
    fake.json(res, 200, { ok: true });
  });
  fake.control('POST', 'oauth/deny', (req, res, body, url, input) => {
    const d = pick(input);
    if (!d) return fake.json(res, 404, { error: 'no such device code' });
    d.state = 'denied';
    fake.json(res, 200, { ok: true });
  });
  fake.control('GET', 'oauth/devices', (req, res) => {
    fake.json(res, 200, [...devices.values()].map((d) => ({
      device_code: d.device_code, user_code: d.user_code, state: d.state, consumed: !!d.consumed,
      polls: d.polls,
    })));
  });
  const forget = () => {
    next = {};
    devices = new Map();
    newest = null;
  };
  fake.control('POST', 'oauth/reset', (req, res) => {
    forget();
    fake.json(res, 200, { ok: true });
  });
  fake.onReset(forget);
}

module.exports = { register };
