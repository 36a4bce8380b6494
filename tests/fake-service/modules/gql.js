// The GraphQL host, answering by operation: several operations are often in flight at once
// (the viewer's emote sets beside the follow status), so one answer queue per path would race.
//
// Control endpoints under /__fake/:
//   POST gql/op {operationName, once?, ...answer}   answer as for /__fake/route (status, json,
//                                                   body, delay_ms, reset, ...); "once" answers
//                                                   queue up and are used before the sticky one;
//                                                   "sets" {operationName: answer} replaces those
//                                                   operations' sticky answers as this one is
//                                                   served (a claim changes what the balance
//                                                   query says from then on, as the service would)
//   GET  gql/requests?operationName=N               the request log's entries of that operation
//   POST gql/reset                                  forget every operation's answers (so does
//                                                   POST /__fake/reset)
// A request for an operation with no answer gets 404 {"fake":"no gql answer", operationName}.
// Answers scripted for POST /gql itself over /__fake/route still win over these.
'use strict';

// The operation a request body names; '' when the body is no JSON object naming one.
function operationOf(body) {
  try { return String(JSON.parse(body).operationName || ''); } catch (e) { return ''; }
}

function register(fake) {
  const ops = new Map(); // operationName -> { sticky, queue: [] }

  fake.route('POST', '/gql', (req, res, record) => {
    const name = operationOf(record.body);
    const r = ops.get(name);
    const answer = r ? (r.queue.length ? r.queue.shift() : r.sticky) : null;
    if (answer) {
      const { sets, ...served } = answer;
      for (const [op, next] of Object.entries(sets || {})) {
        const o = ops.get(op) || { sticky: null, queue: [] };
        o.sticky = next;
        ops.set(op, o);
      }
      return fake.answer(req, res, served);
    }
    return fake.json(res, 404, { fake: 'no gql answer', operationName: name });
  });

  fake.control('POST', 'gql/op', (req, res, body, url, input) => {
    if (!input || typeof input.operationName !== 'string') {
      return fake.json(res, 400, { error: 'operationName required' });
    }
    const { operationName, once, ...answer } = input;
    const r = ops.get(operationName) || { sticky: null, queue: [] };
    if (once) r.queue.push(answer); else r.sticky = answer;
    ops.set(operationName, r);
    return fake.json(res, 200, { ok: true });
  });
  fake.control('GET', 'gql/requests', (req, res, body, url) => {
    const name = url.searchParams.get('operationName');
    if (name === null) return fake.json(res, 400, { error: 'operationName required' });
    fake.json(res, 200, fake.log.filter((e) => e.path === '/gql' && operationOf(e.body) === name));
  });
  fake.control('POST', 'gql/reset', (req, res) => { ops.clear(); fake.json(res, 200, { ok: true }); });
  fake.onReset(() => ops.clear());
}

module.exports = { register };
