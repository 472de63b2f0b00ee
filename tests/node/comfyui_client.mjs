// The ComfyUI client package @stable-canvas/comfyui-client, unmodified,
// against a running Ombrel server with an image model: it adds ?clientId= to
// every request, waits on the WebSocket for its prompt, reads the history and
// the queue, and fetches its images through /view.
//
//   node --experimental-websocket --test tests/node/comfyui_client.mjs   (URL from OBX_URL)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, outToB64Urls } from '@stable-canvas/comfyui-client';

const base = (process.env.OBX_URL || '').replace(/\/+$/, '');
if (!base || typeof WebSocket === 'undefined') {
  console.error('usage: OBX_URL=http://127.0.0.1:PORT node --experimental-websocket --test tests/node/comfyui_client.mjs');
  process.exit(2);
}
const api_host = new URL(base).host;
const clients = [];
const connect = async (options = {}) => {
  const client = new Client({ api_host, ...options });
  clients.push(client);
  assert.equal(await client.connect({ timeout_ms: 10000 }), true);
  return client;
};
after(() => clients.forEach((c) => c.close()));

// A workflow numbered 1 to 7, as the client's own workflow builders number it.
const workflow = ({ text, width, height, steps = 1, seed = 1, latent } = {}) => ({
  1: { class_type: 'CheckpointLoaderSimple', inputs: { ckpt_name: 'tiny-sd' } },
  2: { class_type: 'CLIPTextEncode', inputs: { text, clip: ['1', 1] } },
  3: { class_type: 'CLIPTextEncode', inputs: { text: 'blurry', clip: ['1', 1] } },
  4: latent ?? { class_type: 'EmptyLatentImage', inputs: { width, height, batch_size: 1 } },
  5: {
    class_type: 'KSampler',
    inputs: {
      seed, steps, cfg: 7, sampler_name: 'euler', scheduler: 'normal', denoise: 0.5,
      model: ['1', 0], positive: ['2', 0], negative: ['3', 0], latent_image: ['4', 0],
    },
  },
  6: { class_type: 'VAEDecode', inputs: { samples: ['5', 0], vae: ['1', 2] } },
  7: { class_type: 'SaveImage', inputs: { filename_prefix: 'ComfyUI', images: ['6', 0] } },
});

// The same with its latent encoded from an uploaded picture (node 8).
const imageToImage = (image, text) => ({
  ...workflow({ text, latent: { class_type: 'VAEEncode', inputs: { pixels: ['8', 0], vae: ['1', 2] } } }),
  8: { class_type: 'LoadImage', inputs: { image, upload: 'image' } },
});

const pngSize = (bytes) => {
  const b = Buffer.from(bytes);
  assert.equal(b.subarray(1, 4).toString(), 'PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
};
const dataUrlSize = (url) => pngSize(Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));

test('the REST calls answer with the clientId query every call carries', async () => {
  const client = await connect();
  const stats = await client.getSystemStats();
  assert.equal(stats.devices[0].name, 'ombrel');
  assert.deepEqual(await client.getSamplers(), ['euler']);
  assert.deepEqual(await client.getSDModels(), ['tiny-sd']);
  assert.deepEqual(await client.getQueue(), { Running: [], Pending: [] });
});

test('enqueue of a workflow numbered 1 to 7 gives its own size, with progress on the socket', async () => {
  const client = await connect();
  const progress = [];
  const result = await client.enqueue(workflow({ text: 'a blue ball', width: 128, height: 192 }), {
    progress: (p) => progress.push(p),
  });
  assert.equal(result.images.length, 1);
  const [url] = await outToB64Urls(result);
  assert.deepEqual(dataUrlSize(url), [128, 192]);
  assert.ok(progress.length >= 1, 'no progress event arrived');
  for (const p of progress) {
    assert.equal(p.prompt_id, result.prompt_id);
    assert.equal(p.max, 1); // the one sampling step asked for
  }
  assert.equal(progress.at(-1).value, 1);
  // The history the client reads names the same image.
  const { History } = await client.getHistory();
  const mine = History.find((h) => h.prompt[1] === result.prompt_id);
  assert.ok(mine, 'the prompt is in the history');
  assert.equal(mine.status.status_str, 'success');
  assert.equal(Object.keys(mine.outputs)[0], '7');
});

test('two clients at once each get their own image', async () => {
  const [a, b] = await Promise.all([connect(), connect()]);
  const [ra, rb] = await Promise.all([
    a.enqueue(workflow({ text: 'client a', width: 64, height: 128, seed: 11 })),
    b.enqueue(workflow({ text: 'client b', width: 192, height: 64, seed: 12 })),
  ]);
  assert.notEqual(ra.prompt_id, rb.prompt_id);
  const [[ua], [ub]] = await Promise.all([outToB64Urls(ra), outToB64Urls(rb)]);
  assert.deepEqual(dataUrlSize(ua), [64, 128]);
  assert.deepEqual(dataUrlSize(ub), [192, 64]);
});

test('enqueue_polling waits through /queue and reads /history', async () => {
  const client = await connect();
  const result = await client.enqueue_polling(workflow({ text: 'polled', width: 64, height: 64 }), { polling_ms: 100 });
  const [url] = await outToB64Urls(result);
  assert.deepEqual(dataUrlSize(url), [64, 64]);
});

test('an uploaded image through LoadImage is image to image', async () => {
  const client = await connect({ api_base: '/api' });
  // The picture: a PNG made by an earlier prompt, uploaded as a form.
  const made = await client.enqueue(workflow({ text: 'source', width: 128, height: 64 }));
  const source = Buffer.from((await outToB64Urls(made))[0].split(',')[1], 'base64');
  const form = new FormData();
  form.append('image', new Blob([source], { type: 'image/png' }), 'source.png');
  form.append('overwrite', 'true');
  const uploaded = await (await client.fetchApi('/upload/image', { method: 'POST', body: form })).json();
  assert.deepEqual(uploaded, { name: 'source.png', subfolder: '', type: 'input' });
  const result = await client.enqueue(imageToImage(uploaded.name, 'changed'));
  const [url] = await outToB64Urls(result);
  assert.deepEqual(dataUrlSize(url), [128, 64]); // the uploaded picture's size
  // An image nobody uploaded is refused when it is queued.
  await assert.rejects(client.enqueue(imageToImage('nobody.png', 'x')), /400/);
});
