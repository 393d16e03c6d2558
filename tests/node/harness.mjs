// The pieces the client suite runs against: the gateway executable on a loopback port and a
// small fake that plays both the remote chat upstream and the local Ollama server.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// A port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The last user message's text: the fake's answers are made from it, so every answer can be
// matched to the request that asked for it.
function lastUserText(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; --i) {
    if (messages[i].role === 'user' && typeof messages[i].content === 'string') return messages[i].content;
  }
  return '';
}

export const OLLAMA_TAGS = { models: [{ name: 'llama3:8b', size: 1 }, { name: 'gpt-test' }, { name: '' }] };
export const RATE_LIMIT_BODY = {
  error: { message: 'Rate limit reached for requests', type: 'requests', param: null, code: 'rate_limit_exceeded' },
};

// The words the streamed answer for `text` is made of, in order.
export function streamWords(text) {
  return [0, 1, 2, 3, 4].map((i) => `${text}#${i} `);
}

// Usage figures the fake reports for `text`.
export function usageFor(text) {
  const prompt = text.length;
  const completion = 5;
  return { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
}

// A fake upstream on 127.0.0.1:
//   GET  /api/tags                      Ollama's tag list (OLLAMA_TAGS)
//   POST /v1/chat/completions           model "rate-limited": 429 with rate-limit headers;
//                                       stream: server-sent events, one word per event, then the
//                                       finish event, the usage event (when asked) and [DONE];
//                                       else a completion whose content is "echo: <last user text>".
export class FakeUpstream {
  constructor() {
    this.requests = [];
    this.server = http.createServer((req, res) => this.#handle(req, res));
    this.server.keepAliveTimeout = 1000;
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  #handle(req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const record = { method: req.method, url: req.url, headers: req.headers, body: raw };
      this.requests.push(record);
      if (req.method === 'GET' && req.url === '/api/tags') return json(res, 200, OLLAMA_TAGS);
      if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        let body;
        try {
          body = JSON.parse(raw);
        } catch {
          return json(res, 400, { error: { message: 'fake upstream: body is no JSON' } });
        }
        record.json = body;
        return this.#chat(body, res);
      }
      json(res, 404, { error: { message: `fake upstream: nothing at ${req.method} ${req.url}` } });
    });
  }

  async #chat(body, res) {
    const text = lastUserText(body);
    const id = `chatcmpl-${Buffer.from(text).toString('hex').slice(0, 24)}`;
    const limits = { 'x-ratelimit-limit-requests': '100', 'x-ratelimit-remaining-requests': '99' };
    if (body.model === 'rate-limited') {
      return json(res, 429, RATE_LIMIT_BODY, { 'x-ratelimit-remaining-requests': '0', 'x-request-id': 'req-limited' });
    }
    if (!body.stream) {
      return json(
        res,
        200,
        {
          id,
          object: 'chat.completion',
          created: 1700000001,
          model: body.model,
          choices: [{ index: 0, message: { role: 'assistant', content: `echo: ${text}` }, finish_reason: 'stop' }],
          usage: usageFor(text),
        },
        { ...limits, 'x-request-id': `req-${text}`, 'x-other': 'not relayed' },
      );
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', ...limits, 'x-request-id': `req-${text}` });
    const event = (choices, extra = {}) =>
      `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created: 1700000001, model: body.model, choices, ...extra })}\n\n`;
    res.write(event([{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }]));
    for (const word of streamWords(text)) {
      await sleep(2);
      res.write(event([{ index: 0, delta: { content: word }, finish_reason: null }]));
    }
    res.write(event([{ index: 0, delta: {}, finish_reason: 'stop' }]));
    if (body.stream_options?.include_usage) res.write(event([], { usage: usageFor(text) }));
    res.end('data: [DONE]\n\n');
  }
}

function json(res, status, doc, headers = {}) {
  const text = JSON.stringify(doc);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

const READY_LINE = 'Starting TOLLMARK proxy server on ';

// The gateway executable (TOLLMARK_BIN) started on a free loopback port with `yaml` after its
// `server` section's `bind`. Stopped by stop(), and killed at the latest when this process exits.
export class Gateway {
  static async start(serverYaml, restYaml) {
    const bin = process.env.TOLLMARK_BIN;
    if (!bin) throw new Error('TOLLMARK_BIN names no gateway executable');
    const port = await freePort();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tollmark-node-'));
    const config = path.join(dir, 'gateway.yaml');
    fs.writeFileSync(config, `server:\n  bind: "127.0.0.1:${port}"\n${serverYaml}${restYaml}`);
    const child = spawn(bin, ['--config', config], {
      cwd: dir,
      env: { ...process.env, NO_COLOR: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const gw = new Gateway(child, port, dir);
    await gw.#ready();
    return gw;
  }

  constructor(child, port, dir) {
    this.child = child;
    this.url = `http://127.0.0.1:${port}`;
    this.dir = dir;
    this.out = '';
    this.err = '';
    child.stdout.setEncoding('utf8').on('data', (s) => (this.out += s));
    child.stderr.setEncoding('utf8').on('data', (s) => (this.err += s));
    this.killOnExit = () => child.kill('SIGKILL');
    process.on('exit', this.killOnExit);
  }

  async #ready() {
    const deadline = Date.now() + 10000;
    while (!this.out.includes(READY_LINE)) {
      if (this.child.exitCode !== null || Date.now() > deadline) {
        this.child.kill('SIGKILL');
        throw new Error(`gateway did not start\nstdout:\n${this.out}\nstderr:\n${this.err}`);
      }
      await sleep(10);
    }
  }

  async stop() {
    process.off('exit', this.killOnExit);
    if (this.child.exitCode === null) {
      const gone = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGKILL');
      await gone;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
