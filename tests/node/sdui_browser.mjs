// Drives the image page (/sdui) in headless Chromium against a server with an
// image model loaded.
//
//   node sdui_browser.mjs SERVER_URL SCREENSHOT_DIR MODEL_NAME
//
// Checks: the page loads with no console errors and asks for nothing outside
// the server; it names the model and lists the server's samplers; Generate
// sends the chosen settings to /sdapi/v1/txt2img and shows the image that came
// back at the chosen size; "Use as source image" then makes an image through
// /sdapi/v1/img2img from that image. Ends with a "N passed, N failed" line;
// exit status 1 on failure.
import fs from 'node:fs';
import path from 'node:path';
import { check, launchChromium, makeSteps } from './chromium.mjs';

const [baseArg, shotDir, modelName] = process.argv.slice(2);
if (!baseArg || !shotDir || !modelName) {
  console.error('usage: node sdui_browser.mjs SERVER_URL SCREENSHOT_DIR MODEL_NAME');
  process.exit(2);
}
const baseUrl = baseArg.replace(/\/+$/, '');
const origin = new URL(baseUrl).origin;
fs.mkdirSync(shotDir, { recursive: true });

const { context, close: closeBrowser } = await launchChromium('sdui');

const { step, finish } = makeSteps();

const page = await context.newPage();
const problems = [];
page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
page.on('pageerror', (e) => problems.push('exception: ' + e.message));
await page.route('**/*', (route) => {
  const u = route.request().url();
  if (u.startsWith(origin) || u.startsWith('data:') || u.startsWith('blob:')) return route.continue();
  problems.push('outside request: ' + u);
  return route.abort();
});

// The bodies the page posts, and the images it shows.
const posts = [];
page.on('request', (r) => { if (r.method() === 'POST') posts.push({ url: r.url(), body: JSON.parse(r.postData() || '{}') }); });
const shownSize = () => page.evaluate(() => {
  const img = document.getElementById('output');
  return [img.naturalWidth, img.naturalHeight];
});
async function waitDone(count) {
  await page.waitForFunction((n) => document.querySelectorAll('#gallery button').length === n &&
    /^Done/.test(document.getElementById('status').textContent), count, { timeout: 300000 });
  await page.waitForFunction(() => document.getElementById('output').complete && document.getElementById('output').naturalWidth > 0);
}

await step('image page loads, names the model and lists the samplers', async () => {
  const resp = await page.goto(baseUrl + '/sdui');
  check(resp && resp.status() === 200, '/sdui answered ' + (resp && resp.status()));
  await page.waitForFunction((m) => document.getElementById('model').textContent === m, modelName, { timeout: 15000 });
  // The model name and the sampler list come from two requests: wait for both.
  await page.waitForFunction(() => document.querySelectorAll('#sampler option').length > 1, null, { timeout: 15000 }).catch(() => {});
  const samplers = await page.locator('#sampler option').allTextContents();
  check(JSON.stringify(samplers) === JSON.stringify(['Euler', 'Euler a', 'Heun', 'DPM2', 'DPM++ 2M', 'LCM']), 'samplers ' + samplers);
  check(await page.inputValue('#sampler') === 'Euler a', 'default sampler is ' + await page.inputValue('#sampler'));
});

let firstImage = '';
await step('Generate makes an image of the chosen size through txt2img', async () => {
  await page.fill('#prompt', 'a lighthouse at dusk');
  await page.fill('#negative', 'fog');
  await page.selectOption('#width', '768');
  await page.selectOption('#height', '512');
  await page.fill('#steps', '8');
  await page.fill('#seed', '77');
  await page.selectOption('#sampler', 'DPM++ 2M');
  await page.click('#go');
  await waitDone(1);
  const sent = posts.filter((p) => p.url.endsWith('/sdapi/v1/txt2img')).pop();
  check(sent, 'no txt2img request');
  const b = sent.body;
  check(b.prompt === 'a lighthouse at dusk' && b.negative_prompt === 'fog' && b.width === 768 && b.height === 512 &&
    b.steps === 8 && b.seed === 77 && b.sampler_name === 'DPM++ 2M' && !('init_images' in b), 'request was ' + JSON.stringify(b));
  const [w, h] = await shownSize();
  check(w === 768 && h === 512, 'shown image is ' + w + 'x' + h);
  firstImage = await page.getAttribute('#output', 'src');
  check(firstImage.startsWith('data:image/png;base64,'), 'image source ' + firstImage.slice(0, 40));
  check((await page.getAttribute('#download', 'href')) === firstImage, 'download link is not the image');
  await page.screenshot({ path: path.join(shotDir, 'sdui-txt2img.png') });
});

await step('"Use as source image" makes the next image through img2img', async () => {
  await page.click('#as-init');
  check(await page.isChecked('#use-init'), 'img2img not ticked');
  await page.fill('#denoise', '0.35');
  await page.selectOption('#width', '512');
  await page.click('#go');
  await waitDone(2);
  const sent = posts.filter((p) => p.url.endsWith('/sdapi/v1/img2img')).pop();
  check(sent, 'no img2img request');
  check(Array.isArray(sent.body.init_images) && 'data:image/png;base64,' + sent.body.init_images[0] === firstImage,
    'init image is not the earlier image');
  check(sent.body.denoising_strength === 0.35, 'denoising strength ' + sent.body.denoising_strength);
  const [w, h] = await shownSize();
  check(w === 512 && h === 512, 'shown image is ' + w + 'x' + h);
});

await step('no console errors and no outside requests', async () => {
  check(problems.length === 0, problems.join('; '));
});

await closeBrowser();
finish();
