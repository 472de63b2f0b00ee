// The official Ollama and OpenAI clients against the real program on a real
// (random-weight) model: streams, options, model information, refusals.
//
//   node --test tests/node/real_clients.mjs      (URL from OBX_URL)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { Ollama } from 'ollama';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
if (!base) {
  console.error('usage: OBX_URL=http://127.0.0.1:PORT node --test tests/node/real_clients.mjs');
  process.exit(2);
}
const ollama = new Ollama({ host: base });

// The whole text of the latest generation, as the engine holds it.
async function latestText() {
  const r = await fetch(base + '/api/extra/generate/check');
  return (await r.json()).results[0].text;
}

function checkParts(parts, textOf) {
  assert.ok(parts.length > 2, `several parts arrived (${parts.length})`);
  const last = parts.at(-1);
  assert.equal(last.done, true);
  for (const p of parts.slice(0, -1)) assert.equal(p.done, false);
  assert.ok(parts.slice(0, -1).filter((p) => textOf(p).length > 0).length > 1, 'text came in more than one part');
  assert.equal(textOf(last), '');
  assert.ok(last.eval_count > 0);
  // Real nanoseconds: the generation took a while, and the parts add up.
  assert.ok(last.eval_duration > 1000 && last.prompt_eval_duration > 1000, JSON.stringify(last));
  assert.ok(last.total_duration >= last.load_duration + last.prompt_eval_duration + last.eval_duration);
  return parts.map(textOf).join('');
}

// The streamed tests ask for 1000 tokens: the stream begins reading a third of
// a second after the request, and a fast machine makes 160 tokens in less, so
// the whole answer would arrive as one piece. 1000 take seconds anywhere.
test('ollama generate, streamed: the parts join to the whole answer', async () => {
  const parts = [];
  const stream = await ollama.generate({
    model: 'ombrel', prompt: 'Once upon a time', stream: true, options: { num_predict: 1000, seed: 3 },
    ban_eos_token: true, // (a native field the server takes along: random weights may end at once)
  });
  for await (const part of stream) parts.push(part);
  const joined = checkParts(parts, (p) => p.response);
  assert.equal(joined, await latestText());
  assert.ok(Array.isArray(parts.at(-1).context));
});

test('ollama chat, streamed: the parts join to the whole answer', async () => {
  const parts = [];
  const stream = await ollama.chat({
    model: 'ombrel', messages: [{ role: 'user', content: 'Tell me a story' }], stream: true,
    options: { num_predict: 1000, seed: 5 }, ban_eos_token: true,
  });
  for await (const part of stream) parts.push(part);
  const joined = checkParts(parts, (p) => p.message.content);
  assert.equal(joined, await latestText());
});

test('ollama chat honours num_predict', async () => {
  const r = await ollama.chat({
    model: 'ombrel', messages: [{ role: 'user', content: 'Hello' }], stream: false, options: { num_predict: 5 },
  });
  assert.equal(r.done, true);
  assert.ok(r.eval_count <= 5, `at most 5 tokens (${r.eval_count})`);
  assert.ok(r.total_duration > 1);
});

test('ollama show, ps and version', async () => {
  const v = await ollama.version();
  assert.match(v.version, /^\d+\.\d+\.\d+$/);

  const show = await ollama.show({ model: 'ombrel' });
  assert.equal(show.details.format, 'gguf');
  assert.equal(show.details.family, 'llama');
  assert.match(show.details.parameter_size, /^\d+(\.\d)?[KMB]$/);
  assert.equal(show.details.quantization_level, 'F16');
  assert.equal(show.model_info['general.architecture'], 'llama');
  assert.equal(show.model_info['general.name'], 'obx bench');
  assert.ok(show.model_info['llama.block_count'] > 0);
  assert.equal(typeof show.template, 'string');
  assert.match(show.parameters, /num_ctx \d+/);

  const ps = await ollama.ps();
  assert.equal(ps.models.length, 1);
  assert.equal(ps.models[0].model, 'ombrel/bench');
  assert.ok(ps.models[0].size > 1000000);
});

test('openai: a bad request is a BadRequestError, not retried', async () => {
  let requests = 0;
  const counting = async (url, init) => {
    requests++;
    return fetch(url, init);
  };
  const client = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', timeout: 60000, maxRetries: 2, fetch: counting });
  await assert.rejects(
    client.chat.completions.create({ model: 'ombrel', messages: 'nope' }),
    (e) => {
      assert.ok(e instanceof OpenAI.BadRequestError, `${e.constructor.name}: ${e.message}`);
      assert.equal(e.status, 400);
      assert.equal(e.type, 'invalid_request_error');
      assert.equal(e.param, 'messages');
      return true;
    },
  );
  assert.equal(requests, 1);
});

test('openai: include_usage sends a usage chunk before the end', async () => {
  const client = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', timeout: 60000, maxRetries: 0 });
  const stream = await client.chat.completions.create({
    model: 'ombrel', messages: [{ role: 'user', content: 'Hi' }], max_tokens: 6, stream: true,
    stream_options: { include_usage: true },
    // (random weights may end the answer at once: the usage is checked on tokens)
    ban_eos_token: true,
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  const last = chunks.at(-1);
  assert.deepEqual(last.choices, []);
  assert.ok(last.usage.prompt_tokens > 0);
  assert.ok(last.usage.completion_tokens > 0 && last.usage.completion_tokens <= 6);
  assert.equal(last.usage.total_tokens, last.usage.prompt_tokens + last.usage.completion_tokens);
  assert.ok(chunks.slice(0, -1).every((c) => c.choices.length === 1));
});
