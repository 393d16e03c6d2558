// Soak run: mixed traffic against a running gateway and the fake upstream below, over HTTP/1.1
// and h2c, for a fixed time. At the end it checks that the gateway's memory stayed flat after
// warm-up, that its descriptors came back to the count before the traffic, that /stats counted
// what this script sent and saw, and that no relayed stream was altered.
//
//   node bench/soak/soak.mjs --gateway BIN [--secs 600] [--workers 32]
//
// Everything listens on 127.0.0.1 only; the gateway is started and stopped (by pid) here.

import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const { values: opts } = parseArgs({
  options: {
    gateway: { type: 'string' },
    secs: { type: 'string', default: '600' },
    workers: { type: 'string', default: '32' },
    'idle-wait': { type: 'string', default: '40' },
  },
});
if (!opts.gateway) {
  console.error('usage: node soak.mjs --gateway BIN [--secs N] [--workers N]');
  process.exit(2);
}
const SECS = Number(opts.secs);
const WORKERS = Number(opts.workers);
const IDLE_WAIT = Number(opts['idle-wait']);

// ---------------------------------------------------------------------------------------------
// The fake upstream. The request's model picks its behaviour; the nonce in the last message
// makes every answer unique, so the client can check it received exactly what was sent.

const USAGE = { prompt_tokens: 3, completion_tokens: 5 };
const STREAM_USAGE = { prompt_tokens: 7, completion_tokens: 11 };

function completion(nonce) {
  return JSON.stringify({
    id: `chatcmpl-${nonce}`,
    object: 'chat.completion',
    created: 1700000000,
    model: 'soak-ok',
    choices: [{ index: 0, message: { role: 'assistant', content: `answer ${nonce}` }, finish_reason: 'stop' }],
    usage: USAGE,
  });
}

function streamEvents(nonce, n) {
  const events = [];
  for (let i = 0; i < n; i++) {
    const chunk = { id: `chatcmpl-${nonce}`, object: 'chat.completion.chunk', choices: [{ index: 0, delta: { content: `${nonce}-${i} ` } }] };
    events.push(`data: ${JSON.stringify(chunk)}\n\n`);
  }
  return events;
}
const usageEvent = (nonce) => `data: ${JSON.stringify({ id: `chatcmpl-${nonce}`, choices: [], usage: STREAM_USAGE })}\n\n`;
const DONE = 'data: [DONE]\n\n';

// The exact bytes a complete stream carries.
const fullStream = (nonce) => streamEvents(nonce, 20).join('') + usageEvent(nonce) + DONE;

const upstreamSockets = new Set();
const upstream = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', async () => {
    let body;
    try {
      body = JSON.parse(Buffer.concat(parts).toString('utf8'));
    } catch {
      res.writeHead(400).end('bad json');
      return;
    }
    const model = body.model;
    const last = body.messages?.[body.messages.length - 1]?.content ?? '';
    const nonce = String(last).split(' ').pop();
    const write = async (pieces, gap) => {
      for (const p of pieces) {
        if (res.destroyed) return false;
        res.write(p);
        await sleep(gap);
      }
      return !res.destroyed;
    };
    switch (model) {
      case 'soak-ok':
        res.writeHead(200, { 'content-type': 'application/json', 'x-ratelimit-remaining-requests': '99', 'x-request-id': `req-${nonce}` });
        res.end(completion(nonce));
        break;
      case 'soak-refuse':
        res.writeHead(503, { 'content-type': 'application/json' });
        res.end('{"error":{"message":"overloaded"}}');
        break;
      case 'soak-stall':
        // Never answers; the gateway's upstream time-out ends the call.
        break;
      case 'soak-stream':
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        if (await write(streamEvents(nonce, 20), 2)) {
          res.write(usageEvent(nonce));
          res.end(DONE);
        }
        break;
      case 'soak-stream-slow':
        // The client goes away after the first bytes; the usage line comes much later.
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        if (await write(streamEvents(nonce, 20), 50)) {
          res.write(usageEvent(nonce));
          res.end(DONE);
        }
        break;
      case 'soak-stream-break':
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        await write(streamEvents(nonce, 5), 2);
        res.socket?.destroy();
        break;
      default:
        res.writeHead(404).end();
    }
  });
});
upstream.on('connection', (s) => {
  upstreamSockets.add(s);
  s.on('close', () => upstreamSockets.delete(s));
});

const listen = (server) => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
const upstreamPort = await listen(upstream);
let upstreamConnections = 0;
upstream.on('connection', () => upstreamConnections++);

// A port where nothing listens, and where no other program on this machine will start
// listening during the run (a freed ephemeral port could be taken by anyone): the "down" upstream.
const downPort = 1;

const gwPort = await (async () => {
  const s = net.createServer();
  const p = await listen(s);
  await new Promise((r) => s.close(r));
  return p;
})();

// ---------------------------------------------------------------------------------------------
// The gateway.

const work = mkdtempSync(join(tmpdir(), 'tollmark-soak-'));
writeFileSync(
  join(work, 'gateway.yaml'),
  `server:
  bind: "127.0.0.1:${gwPort}"
  upstream_url: "http://127.0.0.1:${upstreamPort}/v1"
  upstream_timeout_secs: 2
logging:
  level: warn
routing:
  fast_local_intents: []
upstreams:
  - name: "down"
    url: "http://127.0.0.1:${downPort}/v1"
    models: ["soak-down", "soak-stream-down"]
`,
);
const gw = spawn(opts.gateway, ['--config', join(work, 'gateway.yaml')], { stdio: ['ignore', 'ignore', 'inherit'] });
let gwExited = false;
gw.on('exit', (code, sig) => {
  gwExited = true;
  if (!stopping) console.error(`gateway exited early: ${code ?? sig}`);
});
let stopping = false;
const cleanup = () => {
  stopping = true;
  if (!gwExited) gw.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
};
process.on('exit', cleanup);

for (let i = 0; ; i++) {
  const ok = await new Promise((resolve) => {
    const s = net.connect(gwPort, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
  if (ok) break;
  if (i > 200 || gwExited) throw new Error('gateway did not start');
  await sleep(25);
}

const rssKb = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${gw.pid}/status`, 'utf8'))[1]);
const fdCount = () => readdirSync(`/proc/${gw.pid}/fd`).length;

// ---------------------------------------------------------------------------------------------
// Clients. Each worker owns one HTTP/1.1 keep-alive agent or one h2c session.

const seen = {
  admitted: 0, remoteOk: 0, remoteRefused: 0, stalled: 0, down: 0, streamDown: 0,
  streamsOk: 0, streamsDropped: 0, streamsBroken: 0, malformed: 0, failures: [],
};
let nonceSeq = 0;
let failureCount = 0;
const fail = (what) => { if (failureCount++ < 10) seen.failures.push(what); };

function chatBody(model, nonce, stream) {
  return JSON.stringify({ model, stream, messages: [{ role: 'user', content: `soak request ${nonce}` }] });
}

// One exchange over either protocol: { status, headers, body (Buffer), aborted }.
// `onData(chunk, abort)` may abort the exchange; `slow` pauses between reads.
function h1Exchange(agent, method, path, headers, body, { onData, slow } = {}) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: gwPort, method, path, headers, agent });
    let settled = false;
    const done = (r) => { if (!settled) { settled = true; resolve(r); } };
    req.on('error', (e) => done({ status: 0, error: e, aborted: true, body: Buffer.alloc(0) }));
    req.on('response', (res) => {
      const parts = [];
      let aborted = false;
      res.on('data', (c) => {
        parts.push(c);
        if (onData) onData(c, () => { aborted = true; req.destroy(); done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts), aborted: true, dropped: true }); });
        if (slow) { res.pause(); setTimeout(() => res.resume(), slow); }
      });
      res.on('aborted', () => { aborted = true; });
      res.on('error', () => { aborted = true; });
      res.on('close', () => done({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts), aborted: aborted || !res.complete }));
    });
    req.end(body);
  });
}

function h2Exchange(session, method, path, headers, body, { onData, slow } = {}) {
  return new Promise((resolve) => {
    let settled = false;
    const done = (r) => { if (!settled) { settled = true; resolve(r); } };
    let stream;
    try {
      stream = session.request({ ':method': method, ':path': path, ...headers });
    } catch (e) {
      done({ status: 0, error: e, aborted: true, body: Buffer.alloc(0) });
      return;
    }
    const parts = [];
    let status = 0;
    let resHeaders = {};
    stream.on('response', (h) => { status = h[':status']; resHeaders = h; });
    stream.on('data', (c) => {
      parts.push(c);
      if (onData) onData(c, () => { stream.close(http2.constants.NGHTTP2_CANCEL); done({ status, headers: resHeaders, body: Buffer.concat(parts), aborted: true, dropped: true }); });
      if (slow) { stream.pause(); setTimeout(() => stream.resume(), slow); }
    });
    stream.on('error', () => {});
    stream.on('close', () => done({ status, headers: resHeaders, body: Buffer.concat(parts), aborted: stream.rstCode !== 0 && stream.rstCode !== undefined }));
    stream.end(body);
  });
}

const sha = (b) => createHash('sha256').update(b).digest('hex');

async function oneRound(x) {
  const nonce = `n${++nonceSeq}`;
  const pick = Math.random();
  const json = { 'content-type': 'application/json' };
  if (pick < 0.25) {
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-ok', nonce, false));
    seen.admitted++;
    if (r.status === 200 && r.body.toString() === completion(nonce) && r.headers['x-tollmark-request-id'] === `req-${nonce}`) seen.remoteOk++;
    else fail(`ok: ${r.status} ${r.body.toString().slice(0, 80)}`);
  } else if (pick < 0.5) {
    const slow = Math.random() < 0.2 ? 15 : 0;
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-stream', nonce, true), { slow });
    seen.admitted++;
    if (r.status === 200 && !r.aborted && sha(r.body) === sha(fullStream(nonce))) seen.streamsOk++;
    else fail(`stream: ${r.status} aborted=${r.aborted} len=${r.body.length}`);
  } else if (pick < 0.6) {
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-stream-slow', nonce, true), {
      onData: (_c, abort) => abort(),
    });
    seen.admitted++;
    if (r.status === 200) seen.streamsDropped++;
    else fail(`drop: ${r.status}`);
  } else if (pick < 0.67) {
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-stream-break', nonce, true));
    seen.admitted++;
    const expected = streamEvents(nonce, 5).join('');
    if (r.status === 200 && r.aborted && expected.startsWith(r.body.toString())) seen.streamsBroken++;
    else fail(`break: ${r.status} aborted=${r.aborted} len=${r.body.length}`);
  } else if (pick < 0.74) {
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-refuse', nonce, false));
    seen.admitted++;
    if (r.status === 503 && r.body.toString() === '{"error":{"message":"overloaded"}}') seen.remoteRefused++;
    else fail(`refuse: ${r.status}`);
  } else if (pick < 0.77) {
    const r = await x('POST', '/v1/chat/completions', json, chatBody('soak-stall', nonce, false));
    seen.admitted++;
    if (r.status === 502) seen.stalled++;
    else fail(`stall: ${r.status}`);
  } else if (pick < 0.82) {
    const stream = Math.random() < 0.5;
    const r = await x('POST', '/v1/chat/completions', json, chatBody(stream ? 'soak-stream-down' : 'soak-down', nonce, stream));
    seen.admitted++;
    if (r.status === 502) stream ? seen.streamDown++ : seen.down++;
    else fail(`down: ${r.status}`);
  } else if (pick < 0.92) {
    const bad = [
      [json, '{"model": "x", "messages": ['],
      [{ 'content-type': 'text/plain' }, chatBody('soak-ok', nonce, false)],
      [json, '{"model": 5, "messages": []}'],
    ][Math.floor(Math.random() * 3)];
    const r = await x('POST', '/v1/chat/completions', bad[0], bad[1]);
    if ([400, 415, 422].includes(r.status)) seen.malformed++;
    else fail(`malformed: ${r.status}`);
  } else {
    const r = await x('GET', '/health', {}, undefined);
    if (r.status !== 200) fail(`health: ${r.status}`);
  }
}

// Raw, broken HTTP/1.1 from a scanner: each on a connection of its own, closed by the gateway.
function rawGarbage() {
  return new Promise((resolve) => {
    const s = net.connect(gwPort, '127.0.0.1');
    const junk = [
      'GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n',
      'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n',
      '\x00\x01\x02garbage\r\n\r\n',
      'GET /health HTTP/1.1\r\nHost: x\r\nX: ' + 'a'.repeat(70000) + '\r\n\r\n',
    ][Math.floor(Math.random() * 4)];
    s.on('error', () => {});
    s.on('close', resolve);
    s.on('data', () => {});
    s.write(junk);
    s.setTimeout(5000, () => s.destroy());
  });
}

const fdStart = fdCount();
const started = Date.now();
const deadline = started + SECS * 1000;
const samples = [];
const sampler = setInterval(() => samples.push({ t: (Date.now() - started) / 1000, rss: rssKb() }), 2000);

async function worker(i) {
  const useH2 = i % 2 === 1;
  let agent = null;
  let session = null;
  let rounds = 0;
  const open = () => {
    if (useH2) {
      session = http2.connect(`http://127.0.0.1:${gwPort}`);
      session.on('error', () => {});
    } else {
      agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    }
  };
  const close = () => {
    if (session) session.close();
    if (agent) agent.destroy();
    session = agent = null;
  };
  open();
  while (Date.now() < deadline && !gwExited) {
    const x = useH2
      ? (m, p, h, b, o) => h2Exchange(session, m, p, h, b, o)
      : (m, p, h, b, o) => h1Exchange(agent, m, p, h, b, o);
    if (i === 0 && Math.random() < 0.1) await rawGarbage();
    else await oneRound(x);
    // New connections now and then, and after a dropped h2 session.
    if (++rounds % 200 === 0 || (session && (session.destroyed || session.closed))) { close(); open(); }
  }
  close();
}

await Promise.all(Array.from({ length: WORKERS }, (_, i) => worker(i)));
clearInterval(sampler);
const trafficSecs = (Date.now() - started) / 1000;

// Let detached trace records finish, then read the statistics.
await sleep(1000);
const statsAgent = new http.Agent({ keepAlive: false });
const statsRes = await h1Exchange(statsAgent, 'GET', '/stats', {}, undefined);
const stats = JSON.parse(statsRes.body.toString());

// Pooled upstream connections close after their idle time; then the descriptors are counted.
await sleep(IDLE_WAIT * 1000);
const fdEnd = fdCount();
// Idle connections the gateway still keeps in its pools to the upstream (their descriptors are
// the gateway's until a later transfer prunes them): two descriptors each, the client's own and
// the duplicate its event loop watches.
const pooled = upstreamSockets.size;

// ---------------------------------------------------------------------------------------------
// Verdict.

const checks = [];
const check = (name, ok, detail) => checks.push({ name, ok, detail });

const half = samples.filter((s) => s.t >= trafficSecs / 2);
const warm = samples.filter((s) => s.t >= Math.min(60, trafficSecs / 5));
const growth = half.length >= 2 ? (half[half.length - 1].rss - half[0].rss) / half[0].rss : 0;
check('memory flat over the last half (< 5%)', growth < 0.05,
  `RSS ${warm[0]?.rss ?? '?'} kB after warm-up, ${half[0]?.rss ?? '?'} kB at half, ${half[half.length - 1]?.rss ?? '?'} kB at end (${(growth * 100).toFixed(1)}%)`);
check('descriptors back to the start count (less idle pooled upstream connections)', fdEnd <= fdStart + 2 * pooled,
  `${fdStart} before, ${fdEnd} after, ${pooled} pooled upstream connections still open`);
check('gateway alive', !gwExited, '');
check('no unexpected answer', failureCount === 0, failureCount ? `${failureCount}, first: ${seen.failures.join(' | ')}` : '');

const streamsRecorded = seen.streamsOk + seen.streamsDropped + seen.streamsBroken;
const expect = [
  ['requests_processed', stats.requests_processed, seen.admitted],
  ['remote.requests', stats.remote.requests, seen.remoteOk + seen.remoteRefused],
  ['remote.input_tokens', stats.remote.input_tokens, seen.remoteOk * USAGE.prompt_tokens],
  ['remote.output_tokens', stats.remote.output_tokens, seen.remoteOk * USAGE.completion_tokens],
  ['remote.stream_requests', stats.remote.stream_requests, streamsRecorded],
  ['remote.stream_input_tokens', stats.remote.stream_input_tokens, seen.streamsOk * STREAM_USAGE.prompt_tokens],
  ['remote.stream_output_tokens', stats.remote.stream_output_tokens, seen.streamsOk * STREAM_USAGE.completion_tokens],
  ['remote.stream_mid_errors', stats.remote.stream_mid_errors, seen.streamsBroken],
];
for (const [name, got, want] of expect) check(`/stats ${name}`, got === want, `${got} (expected ${want})`);

console.log(`soak: ${trafficSecs.toFixed(0)} s, ${WORKERS} workers (half h2c); admitted ${seen.admitted}, ` +
  `remote ok ${seen.remoteOk}, refused ${seen.remoteRefused}, stalled ${seen.stalled}, down ${seen.down}+${seen.streamDown}, ` +
  `streams ok ${seen.streamsOk}, dropped ${seen.streamsDropped}, broken ${seen.streamsBroken}, malformed ${seen.malformed}; ` +
  `upstream connections opened ${upstreamConnections}`);
let failed = 0;
for (const c of checks) {
  console.log(`${c.ok ? 'ok  ' : 'FAIL'} ${c.name}${c.detail ? `: ${c.detail}` : ''}`);
  if (!c.ok) failed++;
}
console.log(`${checks.length - failed} passed, ${failed} failed`);
upstream.close();
for (const s of upstreamSockets) s.destroy();
cleanup();
process.exit(failed ? 1 : 0);
