// The official OpenAI client's audio.transcriptions.create (a multipart upload
// of a file) against a running Ombrel server that has a transcription model
// (and no speech or embeddings model).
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

test('text and srt answers are plain text the client hands back as it is', async () => {
  // (The fixture's words differ from call to call: whisper falls back to
  // sampling on such weights, so each answer is checked on its own.)
  const ask = async (response_format) =>
    openai.audio.transcriptions.create({ file: createReadStream(process.env.OBX_WAV), model: 'whisper-1', language: 'en', response_format });
  const text = await ask('text');
  assert.equal(typeof text, 'string');
  assert.ok(text.endsWith('\n') && !text.startsWith('{'), JSON.stringify(text));
  const srt = await ask('srt');
  assert.equal(typeof srt, 'string');
  const cues = srt.split('\n\n').filter((c) => c);
  assert.ok(cues.length >= 1, srt);
  const time = '(\\d\\d):(\\d\\d):(\\d\\d),(\\d{3})';
  let last = 0;
  cues.forEach((cue, i) => {
    const m = new RegExp(`^${i + 1}\n${time} --> ${time}\n`).exec(cue);
    assert.ok(m, cue);
    const seconds = (k) => Number(m[k]) * 3600 + Number(m[k + 1]) * 60 + Number(m[k + 2]) + Number(m[k + 3]) / 1000;
    assert.ok(seconds(1) >= last && seconds(5) >= seconds(1), cue);
    last = seconds(5);
  });
});

test('refusals reach the client with their message', async () => {
  const refused = async (call, status, pattern) =>
    assert.rejects(call, (e) => e.status === status && pattern.test(e.message) && !/no body/.test(e.message));
  await refused(openai.audio.transcriptions.create({ file: createReadStream(process.env.OBX_WAV), model: 'whisper-1', response_format: 'xml' }),
    400, /Unknown response_format "xml"/);
  await refused(openai.audio.speech.create({ model: 'tts-1', input: 'hi', voice: 'nilu' }), 503, /--ttsmodel/);
  await refused(openai.embeddings.create({ model: 'x', input: 'hi' }), 503, /--embeddingsmodel/);
});
