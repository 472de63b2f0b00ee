// The official OpenAI client against a running Ombrel server: list the models,
// one text completion whole and one streamed. Exits non-zero on any failure.
//
//   node tests/node/openai_client.mjs http://127.0.0.1:PORT
import OpenAI from 'openai';

const base = (process.argv[2] || '').replace(/\/+$/, '');
if (!base.startsWith('http')) {
  console.error('usage: node tests/node/openai_client.mjs http://127.0.0.1:PORT');
  process.exit(2);
}

const client = new OpenAI({ baseURL: base + '/v1', apiKey: process.env.OBX_API_KEY || 'unused', timeout: 60000, maxRetries: 0 });

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + what);
}

async function main() {
  const models = [];
  for await (const m of client.models.list()) models.push(m);
  check(models.length === 1, 'one model listed');
  check(typeof models[0].id === 'string' && models[0].id.length > 0, 'model id');
  check(models[0].owned_by === 'ombrel', 'owned_by');
  const model = models[0].id;

  const whole = await client.completions.create({ model, prompt: 'Once upon a time', max_tokens: 8 });
  check(whole.object === 'text_completion', 'object of the whole completion');
  check(whole.choices.length === 1 && typeof whole.choices[0].text === 'string', 'one choice with text');
  check(['stop', 'length'].includes(whole.choices[0].finish_reason), 'finish reason');
  check(whole.usage.completion_tokens > 0, 'tokens were generated');
  check(whole.usage.total_tokens === whole.usage.prompt_tokens + whole.usage.completion_tokens, 'usage adds up');

  const stream = await client.completions.create({ model, prompt: 'Once upon a time', max_tokens: 8, stream: true });
  let chunks = 0;
  let text = '';
  let finish = null;
  for await (const chunk of stream) {
    chunks++;
    check(chunk.object === 'text_completion', 'chunk object');
    text += chunk.choices[0].text;
    if (chunk.choices[0].finish_reason) finish = chunk.choices[0].finish_reason;
  }
  check(chunks >= 1, 'at least one streamed chunk');
  check(finish === 'stop' || finish === 'length', 'the last chunk carries the finish reason');
  console.log(`models: ${model}; whole: ${JSON.stringify(whole.choices[0].text)}; streamed ${chunks} chunk(s): ${JSON.stringify(text)}`);
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
  },
);
