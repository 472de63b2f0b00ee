// The official OpenAI client's speech call against a running Ombrel server
// that has the fixture speech models and the API password "pw".
//
//   OBX_URL=http://127.0.0.1:PORT node --test tests/node/speech_clients.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
if (!base) {
  console.error('usage: OBX_URL=http://127.0.0.1:PORT node --test tests/node/speech_clients.mjs');
  process.exit(2);
}
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: 'pw', timeout: 120000, maxRetries: 0 });

async function speak(params) {
  const r = await openai.audio.speech.create({ model: 'tts-1', response_format: 'wav', ...params });
  assert.equal(r.headers.get('content-type'), 'audio/wav');
  assert.match(r.headers.get('content-disposition'), /^attachment; filename="output\.wav"$/);
  const bytes = Buffer.from(await r.arrayBuffer());
  assert.equal(Number(r.headers.get('content-length')), bytes.length);
  return bytes;
}

test('openai audio.speech.create answers a 24 kHz mono 16-bit WAV', async () => {
  const wav = await speak({ input: 'Hello from the speech route.', voice: 'alloy' });
  assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
  assert.equal(wav.toString('ascii', 8, 12), 'WAVE');
  assert.equal(wav.readUInt16LE(20), 1); // PCM
  assert.equal(wav.readUInt16LE(22), 1); // mono
  assert.equal(wav.readUInt32LE(24), 24000);
  assert.equal(wav.readUInt16LE(34), 16);
  assert.equal(wav.readUInt32LE(40), wav.length - 44);
  assert.ok(wav.length > 44 + 24000 / 10);
});

test('the client reaches the voices: a built-in voice differs from another, a voice is stable', async () => {
  // The client has no seed field; extra body fields pass through as they are.
  const one = await speak({ input: 'the cat and the dog', voice: 'nilu', seed: 5 });
  const again = await speak({ input: 'the cat and the dog', voice: 'nilu', seed: 5 });
  const other = await speak({ input: 'the cat and the dog', voice: 'chatty', seed: 5 });
  assert.ok(one.equals(again));
  assert.ok(!one.equals(other));
});

test('a wrong key is refused', async () => {
  const bad = new OpenAI({ baseURL: base + '/v1', apiKey: 'nope', maxRetries: 0 });
  await assert.rejects(bad.audio.speech.create({ model: 'tts-1', input: 'hi', voice: 'alloy' }), (e) => e.status === 401);
});
