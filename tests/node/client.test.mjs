// The gateway driven by the official OpenAI Node.js library, against a fake upstream that also
// stands in for Ollama.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { FakeUpstream, Gateway, OLLAMA_TAGS, RATE_LIMIT_BODY, freePort, streamWords, usageFor } from './harness.mjs';

const KEY = 'sk-node-suite-0123456789';
const CONCURRENT = 20;

let upstream;
let gateway; // everything behind it answers
let unreachable; // nothing behind it listens

const clients = [];
function client(options = {}) {
  const c = new OpenAI({ apiKey: KEY, baseURL: `${gateway.url}/v1`, maxRetries: 0, timeout: 20000, ...options });
  clients.push(c);
  return c;
}

before(async () => {
  upstream = await new FakeUpstream().start();
  gateway = await Gateway.start(
    `  upstream_url: "${upstream.url}/v1"\n`,
    `llm:\n  endpoint: "${upstream.url}/v1/chat/completions"\n` +
      'upstreams:\n  - name: cloud\n    url: "' + upstream.url + '/v1"\n    models: ["gpt-test", "rate-limited"]\n' +
      `api_key_profiles:\n  - name: suite\n    key: "${KEY}"\n    chain: []\n    skip_intent_classification: true\n`,
  );
  const down = `http://127.0.0.1:${await freePort()}`;
  unreachable = await Gateway.start(`  upstream_url: "${down}/v1"\n`, `llm:\n  endpoint: "${down}/v1/chat/completions"\n`);
});

after(async () => {
  await Promise.all([gateway?.stop(), unreachable?.stop()]);
  await upstream?.stop();
});

const userMessage = (text) => [{ role: 'user', content: text }];

async function collectStream(c, text) {
  const stream = await c.chat.completions.create({ model: 'gpt-test', messages: userMessage(text), stream: true });
  const deltas = [];
  let usage = null;
  let finish = null;
  let events = 0;
  for await (const chunk of stream) {
    events += 1;
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      if (choice.delta?.content) deltas.push(choice.delta.content);
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  return { deltas, usage, finish, events };
}

describe('model list', () => {
  test('models.list() gives the configured models, then the names Ollama reports', async () => {
    const page = await client().models.list();
    assert.deepEqual(
      page.data.map((m) => [m.id, m.owned_by]),
      [
        ['qwen2-vl-7b-instruct-q4_k_m', 'tollmark-local'],
        ['gpt-test', 'cloud'],
        ['rate-limited', 'cloud'],
        ['llama3:8b', 'ollama'],
      ],
    );
    for (const m of page.data) {
      assert.equal(m.object, 'model');
      assert.equal(m.created, 1700000000);
    }
    // The library's async iteration over the list sees the same entries.
    const ids = [];
    for await (const m of client().models.list()) ids.push(m.id);
    assert.deepEqual(ids, page.data.map((m) => m.id));
    assert.ok(OLLAMA_TAGS.models.length > 0);
  });

  test('the model list needs no key, also when profiles are configured', async () => {
    const anonymous = client({ apiKey: 'unused', defaultHeaders: { Authorization: null } });
    const page = await anonymous.models.list();
    assert.equal(page.data.length, 4);
  });

  test(`${CONCURRENT} concurrent model lists all answer in full`, async () => {
    const c = client();
    const pages = await Promise.all(Array.from({ length: CONCURRENT }, () => c.models.list()));
    for (const page of pages) assert.equal(page.data.at(-1).id, 'llama3:8b');
  });
});

describe('chat completions', () => {
  test('non-streamed: content and usage are read back', async () => {
    const completion = await client().chat.completions.create({ model: 'gpt-test', messages: userMessage('hello gateway') });
    assert.equal(completion.object, 'chat.completion');
    assert.equal(completion.choices[0].message.role, 'assistant');
    assert.equal(completion.choices[0].message.content, 'echo: hello gateway');
    assert.equal(completion.choices[0].finish_reason, 'stop');
    assert.deepEqual(completion.usage, usageFor('hello gateway'));
    const sent = upstream.requests.findLast((r) => r.json && r.json.messages?.[0]?.content === 'hello gateway');
    assert.ok(sent, 'the request reached the upstream');
    assert.equal(sent.json.model, 'gpt-test');
    assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  });

  test('streamed: every delta in order, the usage chunk, a clean end', async () => {
    const got = await collectStream(client(), 'stream me');
    assert.deepEqual(got.deltas, streamWords('stream me'));
    assert.equal(got.finish, 'stop');
    // The client sent no stream_options: the gateway asked for the usage chunk.
    assert.deepEqual(got.usage, usageFor('stream me'));
    assert.equal(got.events, streamWords('stream me').length + 3);
    const sent = upstream.requests.findLast((r) => r.json?.messages?.[0]?.content === 'stream me');
    assert.equal(sent.json.stream, true);
    assert.deepEqual(sent.json.stream_options, { include_usage: true });
  });

  test('streamed withResponse(): the event-stream head with the rate-limit headers', async () => {
    const { data: stream, response } = await client()
      .chat.completions.create({ model: 'gpt-test', messages: userMessage('stream head'), stream: true })
      .withResponse();
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'text/event-stream');
    assert.equal(response.headers.get('cache-control'), 'no-cache');
    assert.equal(response.headers.get('x-ratelimit-remaining-requests'), '99');
    const deltas = [];
    for await (const chunk of stream) deltas.push(...chunk.choices.map((c) => c.delta?.content ?? ''));
    assert.equal(deltas.join(''), streamWords('stream head').join(''));
  });

  test('withResponse() shows the request id and the rate-limit headers', async () => {
    const { data, response } = await client()
      .chat.completions.create({ model: 'gpt-test', messages: userMessage('headers please') })
      .withResponse();
    assert.equal(data.choices[0].message.content, 'echo: headers please');
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'application/json');
    assert.equal(response.headers.get('x-tollmark-request-id'), 'req-headers please');
    assert.equal(response.headers.get('x-ratelimit-limit-requests'), '100');
    assert.equal(response.headers.get('x-ratelimit-remaining-requests'), '99');
    assert.equal(response.headers.get('x-other'), null);
  });

  test(`${CONCURRENT} concurrent non-streamed calls are each answered for their own request`, async () => {
    const c = client();
    const texts = Array.from({ length: CONCURRENT }, (_, i) => `parallel-${i}`);
    const answers = await Promise.all(
      texts.map((text) => c.chat.completions.create({ model: 'gpt-test', messages: userMessage(text) }).withResponse()),
    );
    answers.forEach(({ data, response }, i) => {
      assert.equal(data.choices[0].message.content, `echo: ${texts[i]}`);
      assert.deepEqual(data.usage, usageFor(texts[i]));
      assert.equal(response.headers.get('x-tollmark-request-id'), `req-${texts[i]}`);
    });
  });

  test(`${CONCURRENT} concurrent streams each carry their own deltas`, async () => {
    const c = client();
    const texts = Array.from({ length: CONCURRENT }, (_, i) => `stream-${i}`);
    const results = await Promise.all(texts.map((text) => collectStream(c, text)));
    results.forEach((got, i) => {
      assert.deepEqual(got.deltas, streamWords(texts[i]));
      assert.deepEqual(got.usage, usageFor(texts[i]));
      assert.equal(got.finish, 'stop');
    });
  });
});

describe('error classes', () => {
  const create = (c, body) => c.chat.completions.create({ model: 'gpt-test', messages: userMessage('x'), ...body });

  test('401 without a key when profiles are configured: AuthenticationError', async () => {
    const anonymous = client({ apiKey: 'unused', defaultHeaders: { Authorization: null } });
    await assert.rejects(create(anonymous, {}), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError, err);
      assert.equal(err.status, 401);
      assert.equal(err.code, 'UNAUTHORIZED');
      assert.equal(err.message, '401 Unauthorized: Invalid or missing API key');
      return true;
    });
  });

  test('401 from an Ollama route through the library\'s own request', async () => {
    const root = client({ baseURL: gateway.url, apiKey: 'sk-not-a-profile' });
    await assert.rejects(root.get('/ollama/tags'), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError, err);
      assert.equal(err.code, 'UNAUTHORIZED');
      return true;
    });
    // With the profile's key the same call passes Ollama's answer through.
    assert.deepEqual(await client({ baseURL: gateway.url }).get('/ollama/tags'), OLLAMA_TAGS);
  });

  test('429 relayed from the upstream: RateLimitError with the upstream body and headers', async () => {
    await assert.rejects(create(client(), { model: 'rate-limited' }), (err) => {
      assert.ok(err instanceof OpenAI.RateLimitError, err);
      assert.equal(err.status, 429);
      assert.deepEqual(err.error, RATE_LIMIT_BODY.error);
      assert.equal(err.code, 'rate_limit_exceeded');
      assert.equal(err.headers['x-ratelimit-remaining-requests'], '0');
      assert.equal(err.headers['x-tollmark-request-id'], 'req-limited');
      return true;
    });
  });

  test('422 from the body reader: UnprocessableEntityError with the reader\'s text', async () => {
    const cases = [
      { name: 'messages no list', body: { messages: 'hello' } },
      { name: 'model no text', body: { model: 7 } },
      { name: 'unknown role', body: { messages: [{ role: 'wizard', content: 'x' }] } },
    ];
    for (const c of cases) {
      await assert.rejects(create(client(), c.body), (err) => {
        assert.ok(err instanceof OpenAI.UnprocessableEntityError, `${c.name}: ${err}`);
        assert.equal(err.status, 422);
        assert.match(err.message, /^422 Failed to deserialize the JSON body into the target type: /, c.name);
        return true;
      });
    }
  });

  test('413 from the body reader for a body over 2 MiB', async () => {
    await assert.rejects(create(client(), { messages: userMessage('x'.repeat(2 * 1024 * 1024)) }), (err) => {
      assert.ok(err instanceof OpenAI.APIError, err);
      assert.equal(err.status, 413);
      assert.equal(err.message, '413 Failed to buffer the request body: length limit exceeded');
      return true;
    });
  });

  test('502 with the gateway\'s error body when the upstream cannot be reached', async () => {
    const c = client({ baseURL: `${unreachable.url}/v1` });
    await assert.rejects(create(c, {}), (err) => {
      assert.ok(err instanceof OpenAI.InternalServerError, err);
      assert.equal(err.status, 502);
      assert.equal(err.code, 'UPSTREAM_ERROR');
      assert.match(err.error.message, /^Upstream error: /);
      return true;
    });
  });

  test('502 with the gateway\'s error body when Ollama cannot be reached', async () => {
    const c = client({ baseURL: unreachable.url });
    await assert.rejects(c.get('/ollama/ps'), (err) => {
      assert.ok(err instanceof OpenAI.InternalServerError, err);
      assert.equal(err.status, 502);
      assert.equal(err.code, 'UPSTREAM_ERROR');
      assert.match(err.error.message, /^Upstream error: Ollama passthrough failed: error sending request for url \(/);
      return true;
    });
  });

  test(`${CONCURRENT} concurrent failing calls each get the error of their own kind`, async () => {
    const kinds = [
      { cls: OpenAI.UnprocessableEntityError, status: 422, call: (i) => create(client(), { messages: `m${i}` }) },
      {
        cls: OpenAI.AuthenticationError,
        status: 401,
        call: () => create(client({ apiKey: 'unused', defaultHeaders: { Authorization: null } }), {}),
      },
      { cls: OpenAI.RateLimitError, status: 429, call: (i) => create(client(), { model: 'rate-limited', messages: userMessage(`r${i}`) }) },
      { cls: OpenAI.InternalServerError, status: 502, call: () => create(client({ baseURL: `${unreachable.url}/v1` }), {}) },
    ];
    const outcomes = await Promise.allSettled(
      Array.from({ length: CONCURRENT }, (_, i) => kinds[i % kinds.length].call(i)),
    );
    outcomes.forEach((o, i) => {
      const kind = kinds[i % kinds.length];
      assert.equal(o.status, 'rejected', `call ${i}`);
      assert.ok(o.reason instanceof kind.cls, `call ${i}: ${o.reason}`);
      assert.equal(o.reason.status, kind.status);
    });
  });
});
