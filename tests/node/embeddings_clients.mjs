// The official OpenAI and Ollama clients' embeddings calls, and an OpenAI chat
// with an inline image, against a running Ombrel server that has an
// embeddings model and the tiny vision projector (16 embeddings per image),
// and no transcription or speech model.
//
//   node --test tests/node/embeddings_clients.mjs     (URL from OBX_URL, PNG from OBX_PNG_B64)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI, { toFile } from 'openai';
import { Ollama } from 'ollama';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
if (!base) {
  console.error('usage: OBX_URL=http://127.0.0.1:PORT OBX_PNG_B64=... node --test tests/node/embeddings_clients.mjs');
  process.exit(2);
}
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', timeout: 60000, maxRetries: 0 });
const ollama = new Ollama({ host: base });

const norm = (v) => Math.sqrt(v.reduce((s, x) => s + x * x, 0));

test('openai embeddings.create with one input', async () => {
  const r = await openai.embeddings.create({ model: 'tiny', input: 'the cat was in the house', encoding_format: 'float' });
  assert.equal(r.object, 'list');
  assert.equal(r.data.length, 1);
  assert.equal(r.data[0].index, 0);
  assert.equal(r.data[0].embedding.length, 64);
  assert.ok(Math.abs(norm(r.data[0].embedding) - 1) < 1e-5);
  assert.ok(r.usage.prompt_tokens > 0 && r.usage.total_tokens === r.usage.prompt_tokens);
});

test('openai embeddings.create with two inputs, and its default base64 encoding', async () => {
  const r = await openai.embeddings.create({ model: 'tiny', input: ['hello world', 'once upon a time'] });
  assert.deepEqual(r.data.map((d) => d.index), [0, 1]);
  // The client asks for base64 by default and decodes it itself when the
  // server answers numbers; either way it hands back arrays of numbers.
  for (const d of r.data) assert.equal(d.embedding.length, 64);
  assert.notDeepEqual(r.data[0].embedding, r.data[1].embedding);
  const one = await openai.embeddings.create({ model: 'tiny', input: 'hello world', encoding_format: 'float' });
  for (let i = 0; i < 64; i++) assert.ok(Math.abs(one.data[0].embedding[i] - r.data[0].embedding[i]) < 1e-6);
});

test('ollama embed', async () => {
  const r = await ollama.embed({ model: 'tiny', input: ['hello', 'world'] });
  assert.equal(r.embeddings.length, 2);
  assert.equal(r.embeddings[0].length, 64);
  assert.ok(Math.abs(norm(r.embeddings[1]) - 1) < 1e-5);
});

test('openai chat with an image_url data URL reaches the projector', async () => {
  const png = process.env.OBX_PNG_B64;
  assert.ok(png, 'OBX_PNG_B64 is set');
  const ask = (withImage) =>
    openai.chat.completions.create({
      model: 'tiny',
      max_tokens: 4,
      messages: [
        {
          role: 'user',
          content: [
            { type: 'text', text: 'What is in this picture?' },
            ...(withImage ? [{ type: 'image_url', image_url: { url: 'data:image/png;base64,' + png } }] : []),
          ],
        },
      ],
    });
  const plain = await ask(false);
  const seen = await ask(true);
  assert.equal(seen.usage.prompt_tokens, plain.usage.prompt_tokens + 16);
  assert.equal(seen.choices.length, 1);
});

test('refusals reach the client with their message', async () => {
  const refused = async (call, status, pattern) =>
    assert.rejects(call, (e) => e.status === status && pattern.test(e.message) && !/no body/.test(e.message));
  await refused(openai.embeddings.create({ model: 'tiny', input: { text: 'not a list' } }), 400, /"input" must be a text or a list of texts/);
  await refused(openai.audio.speech.create({ model: 'tts-1', input: 'hi', voice: 'nilu' }), 503, /--ttsmodel/);
  await refused(openai.audio.transcriptions.create({ model: 'whisper-1', file: await toFile(Buffer.from('RIFF'), 'a.wav') }),
    503, /--whispermodel/);
  // A picture the projector cannot read: the engine's reason.
  await refused(openai.chat.completions.create({
    model: 'tiny',
    max_tokens: 2,
    messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'data:image/png;base64,not base64!' } }] }],
  }), 503, /image 1 is not base64 text/);
});
