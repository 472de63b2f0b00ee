// The official OpenAI client's chat with an image part and audio parts, against
// a running Ombrel server whose projector takes both (the tiny model's vision
// and audio projector: 16 embeddings per image, 50 per clip of up to 30
// seconds).
//
//   node --test tests/node/media_clients.mjs   (URL from OBX_URL; PNG, WAV and MP3 as base64 from
//                                              OBX_PNG_B64, OBX_WAV_B64 and OBX_MP3_B64)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
const { OBX_PNG_B64: png, OBX_WAV_B64: wav, OBX_MP3_B64: mp3 } = process.env;
if (!base || !png || !wav || !mp3) {
  console.error('usage: OBX_URL=... OBX_PNG_B64=... OBX_WAV_B64=... OBX_MP3_B64=... node --test tests/node/media_clients.mjs');
  process.exit(2);
}
const openai = new OpenAI({ baseURL: base + '/v1', apiKey: 'unused', timeout: 60000, maxRetries: 0 });

const ask = (parts) =>
  openai.chat.completions.create({
    model: 'tiny',
    max_tokens: 4,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'What do you see and hear?' }, ...parts] }],
  });
const image = { type: 'image_url', image_url: { url: 'data:image/png;base64,' + png } };
const audio = (data, format) => ({ type: 'input_audio', input_audio: { data, format } });

test('chat.completions.create with an image part and an audio part', async () => {
  const plain = await ask([]);
  const both = await ask([image, audio(wav, 'wav')]);
  assert.equal(both.choices.length, 1);
  assert.equal(typeof both.choices[0].message.content, 'string');
  assert.equal(both.usage.prompt_tokens, plain.usage.prompt_tokens + 16 + 50);
  // An MP3 clip counts as one clip too.
  const mp3Only = await ask([audio(mp3, 'mp3')]);
  assert.equal(mp3Only.usage.prompt_tokens, plain.usage.prompt_tokens + 50);
});

test('a bad audio part is refused with the reason, and the next request is served', async () => {
  await assert.rejects(ask([audio('not base64!', 'wav')]),
    (e) => e.status === 503 && /audio 1 is not base64 text/.test(e.message));
  assert.equal((await ask([audio(wav, 'wav')])).choices.length, 1);
});
