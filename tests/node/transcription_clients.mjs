// The official OpenAI client's audio.transcriptions.create (a multipart upload
// of a file) against a running Ombrel server that has a transcription model.
//
//   OBX_URL=http://127.0.0.1:PORT OBX_WAV=speech.wav OBX_MP3=speech.mp3 node --test tests/node/transcription_clients.mjs
//
// The server's log shows what reached the engine; the calling test reads it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createReadStream, readFileSync } from 'node:fs';
import OpenAI, { toFile } from 'openai';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
if (!base || !process.env.OBX_WAV || !process.env.OBX_MP3) {
  console.error('usage: OBX_URL=... OBX_WAV=... OBX_MP3=... node --test tests/node/transcription_clients.mjs');
  process.exit(2);
}
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: 'pw', timeout: 120000, maxRetries: 0 });

test('transcriptions.create with a file stream, language and prompt', async () => {
  const r = await openai.audio.transcriptions.create({
    file: createReadStream(process.env.OBX_WAV),
    model: 'whisper-1',
    language: 'nl',
    prompt: 'client prompt one',
  });
  assert.equal(typeof r.text, 'string');
});

test('transcriptions.create with an MP3 buffer', async () => {
  const r = await openai.audio.transcriptions.create({
    file: await toFile(readFileSync(process.env.OBX_MP3), 'speech.mp3', { type: 'audio/mpeg' }),
    model: 'whisper-1',
    prompt: 'client prompt two',
  });
  assert.equal(typeof r.text, 'string');
});

test('a wrong key is refused', async () => {
  const bad = new OpenAI({ baseURL: base + '/v1', apiKey: 'wrong', timeout: 30000, maxRetries: 0 });
  await assert.rejects(
    bad.audio.transcriptions.create({ file: createReadStream(process.env.OBX_WAV), model: 'whisper-1' }),
    (e) => e.status === 401,
  );
});
