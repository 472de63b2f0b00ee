// The official OpenAI and Ollama clients against a running Ombrel server.
//
//   node --test tests/node/chat_clients.mjs            (URL from OBX_URL)
//   node tests/node/chat_clients.mjs http://127.0.0.1:PORT
//
// The server runs on the scriptable test engine, whose every generation
// answers with TOOL_CALL_TEXT below (the script's "generate": {"text": ...}).
// That one answer serves both steps of a tool request: the relevance poll
// finds "yes" in it, and the grammar-bound generation is a JSON call array.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { Ollama } from 'ollama';

export const TOOL_CALL_TEXT =
  '[\n{"id": "call_1", "type": "function", "function": {"name": "get_weather", ' +
  '"arguments": {"city": "Paris", "confirm": "yes"}}}]';

const base = (process.argv[2] && process.argv[2].startsWith('http') ? process.argv[2] : process.env.OBX_URL || '')
  .replace(/\/+$/, '');
if (!base) {
  console.error('usage: node tests/node/chat_clients.mjs http://127.0.0.1:PORT  (or set OBX_URL)');
  process.exit(2);
}

const openai = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', timeout: 60000, maxRetries: 0 });
const ollama = new Ollama({ host: base });

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather for a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

test('openai chat completion', async () => {
  const r = await openai.chat.completions.create({
    model: 'ombrel',
    messages: [{ role: 'system', content: 'Be brief.' }, { role: 'user', content: 'Hello there' }],
    max_tokens: 16,
  });
  assert.equal(r.object, 'chat.completion');
  assert.equal(r.choices.length, 1);
  assert.equal(r.choices[0].message.role, 'assistant');
  assert.equal(typeof r.choices[0].message.content, 'string');
  assert.ok(r.choices[0].message.content.length > 0);
});

test('openai chat completion, streamed', async () => {
  const stream = await openai.chat.completions.create({
    model: 'ombrel',
    messages: [{ role: 'user', content: 'Hello there' }],
    stream: true,
  });
  let text = '';
  let chunks = 0;
  let finish = null;
  for await (const chunk of stream) {
    chunks++;
    const choice = chunk.choices[0];
    if (choice?.delta?.content) text += choice.delta.content;
    if (choice?.finish_reason) finish = choice.finish_reason;
  }
  assert.ok(chunks > 1, 'several server-sent events');
  assert.ok(text.length > 0);
  assert.ok(finish, 'a finish reason arrives');
});

test('openai chat completion with tools', async () => {
  const r = await openai.chat.completions.create({
    model: 'ombrel',
    messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
    tools: [weatherTool],
  });
  const calls = r.choices[0].message.tool_calls;
  assert.ok(Array.isArray(calls) && calls.length === 1, JSON.stringify(r.choices[0].message));
  assert.equal(calls[0].type, 'function');
  assert.equal(calls[0].function.name, 'get_weather');
  assert.deepEqual(JSON.parse(calls[0].function.arguments), { city: 'Paris', confirm: 'yes' });
  assert.equal(r.choices[0].finish_reason, 'tool_calls');
});

test('ollama generate, context fed back', async () => {
  const first = await ollama.generate({ model: 'ombrel', prompt: 'Once upon a time', stream: false });
  assert.equal(typeof first.response, 'string');
  assert.ok(first.done);
  assert.ok(Array.isArray(first.context), 'an answer carries its context');
  const second = await ollama.generate({
    model: 'ombrel', prompt: 'And then?', context: first.context, stream: false, options: { num_predict: 8 },
  });
  assert.equal(typeof second.response, 'string');
  assert.ok(second.done);
});

test('ollama chat', async () => {
  const r = await ollama.chat({
    model: 'ombrel',
    messages: [{ role: 'user', content: 'Hello there' }],
    stream: false,
  });
  assert.equal(r.message.role, 'assistant');
  assert.equal(typeof r.message.content, 'string');
  assert.ok(r.done);
});
