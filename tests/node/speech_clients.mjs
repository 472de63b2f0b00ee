// The official OpenAI client's speech call against a running Ombrel server
// that has the fixture speech models and the API password "pw" (and no
// transcription or embeddings model). MP3 answers are decoded by sox.
//
//   OBX_URL=http://127.0.0.1:PORT node --test tests/node/speech_clients.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import OpenAI, { toFile } from 'openai';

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

test('an MP3 answer is one sox decodes whole', async () => {
  const r = await openai.audio.speech.create({ model: 'tts-1', input: 'Hello from the speech route.', voice: 'nilu', response_format: 'mp3' });
  assert.equal(r.headers.get('content-type'), 'audio/mpeg');
  assert.match(r.headers.get('content-disposition'), /filename="output\.mp3"/);
  const mp3 = Buffer.from(await r.arrayBuffer());
  const dir = mkdtempSync(join(tmpdir(), 'obx-mp3-'));
  try {
    const file = join(dir, 'speech.mp3');
    writeFileSync(file, mp3);
    const stat = spawnSync('/usr/bin/sox', [file, '-n', 'stat'], { encoding: 'utf8' });
    assert.equal(stat.status, 0, stat.stderr);
    const seconds = Number(/Length \(seconds\):\s+([0-9.]+)/.exec(stat.stderr)?.[1]);
    assert.ok(seconds > 0.1, stat.stderr);
    const rate = spawnSync('/usr/bin/soxi', ['-r', file], { encoding: 'utf8' });
    assert.equal(rate.stdout.trim(), '24000');
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('refusals reach the client with their message', async () => {
  const refused = async (call, status, pattern) =>
    assert.rejects(call, (e) => e.status === status && pattern.test(e.message) && !/no body/.test(e.message));
  await refused(openai.audio.speech.create({ model: 'tts-1', input: 'hi', voice: 'nilu', response_format: 'aac' }),
    400, /Unknown response_format; use wav, mp3, flac, opus or pcm/);
  await refused(openai.embeddings.create({ model: 'x', input: 'hi' }), 503, /--embeddingsmodel/);
  await refused(openai.audio.transcriptions.create({ model: 'whisper-1', file: await toFile(Buffer.from('RIFF'), 'a.wav') }),
    503, /--whispermodel/);
});
