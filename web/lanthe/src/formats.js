// Instruct formats and chat prompts. "auto" lets the server put in the tags of
// its own chat adapter through the {{[INPUT]}}/{{[OUTPUT]}}/{{[SYSTEM]}}
// placeholders; the stop strings then come from the format guessed from the
// model's template.
export const FORMATS = {
  alpaca: { name: "Alpaca", search: [], system_start: "\n### Instruction:\n", system_end: "", user_start: "\n### Instruction:\n", user_end: "", assistant_start: "\n### Response:\n", assistant_end: "" },
  chatml: { name: "ChatML", search: ["<|im_start|>"], system_start: "<|im_start|>system\n", system_end: "<|im_end|>\n", user_start: "<|im_start|>user\n", user_end: "<|im_end|>\n", assistant_start: "<|im_start|>assistant\n", assistant_end: "<|im_end|>\n" },
  llama3: { name: "Llama 3", search: ["<|start_header_id|>"], system_start: "<|start_header_id|>system<|end_header_id|>\n\n", system_end: "<|eot_id|>", user_start: "<|start_header_id|>user<|end_header_id|>\n\n", user_end: "<|eot_id|>", assistant_start: "<|start_header_id|>assistant<|end_header_id|>\n\n", assistant_end: "<|eot_id|>" },
  gemma: { name: "Gemma", search: ["<start_of_turn>"], system_start: "<start_of_turn>user\n", system_end: "<end_of_turn>\n", user_start: "<start_of_turn>user\n", user_end: "<end_of_turn>\n", assistant_start: "<start_of_turn>model\n", assistant_end: "<end_of_turn>\n" },
  commandr: { name: "Command-R", search: ["<|START_OF_TURN_TOKEN|>"], system_start: "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>", system_end: "<|END_OF_TURN_TOKEN|>", user_start: "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>", user_end: "<|END_OF_TURN_TOKEN|>", assistant_start: "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>", assistant_end: "<|END_OF_TURN_TOKEN|>" },
  phi3: { name: "Phi-3", search: ["<|user|>", "<|end|>"], system_start: "<|system|>\n", system_end: "<|end|>\n", user_start: "<|user|>\n", user_end: "<|end|>\n", assistant_start: "<|assistant|>\n", assistant_end: "<|end|>\n" },
  mistral: { name: "Mistral", search: ["[INST]"], system_start: "[INST] ", system_end: "", user_start: "[INST] ", user_end: " [/INST]", assistant_start: "", assistant_end: "</s>" },
  vicuna: { name: "Vicuna", search: ["USER:", "ASSISTANT:"], system_start: "", system_end: "\n\n", user_start: "\nUSER: ", user_end: "", assistant_start: "\nASSISTANT: ", assistant_end: "" },
};
const GUESS_ORDER = ['llama3', 'commandr', 'chatml', 'gemma', 'phi3', 'mistral', 'vicuna'];

export function guessFormat(template) {
  if (!template) return null;
  for (const k of GUESS_ORDER) {
    if (FORMATS[k].search.every((s) => template.includes(s))) return k;
  }
  return null;
}

export function activeFormat(format, guessed) {
  if (format !== 'auto' && FORMATS[format]) return { key: format, tags: FORMATS[format], placeholders: false };
  return { key: guessed || 'alpaca', tags: FORMATS[guessed || 'alpaca'], placeholders: true };
}

function stopStrings(tags) {
  const out = [];
  for (const t of [tags.user_start, tags.assistant_start, tags.system_start]) {
    const s = (t || '').trim();
    if (s && !out.includes(s)) out.push(s);
  }
  return out;
}

// Builds the memory and prompt of a chat from its messages ({role, text}), oldest
// first; `skip` drops that many of the oldest.
export function chatPrompt(fmt, system, messages, skip) {
  const t = fmt.tags;
  const list = messages.slice(skip);
  let memory = '', prompt = '';
  if (fmt.placeholders) {
    memory = '{{[SYSTEM]}}' + (system || '');
    for (const m of list) prompt += (m.role === 'user' ? '{{[INPUT]}}' : '{{[OUTPUT]}}') + m.text;
    if (!list.length || list[list.length - 1].role === 'user') prompt += '{{[OUTPUT]}}';
  } else {
    if (system) memory = t.system_start + system + t.system_end;
    for (let i = 0; i < list.length; i++) {
      const m = list[i];
      const last = i === list.length - 1;
      if (m.role === 'user') prompt += t.user_start + m.text + t.user_end;
      else prompt += t.assistant_start + m.text + (last ? '' : t.assistant_end);
    }
    if (!list.length || list[list.length - 1].role === 'user') prompt += t.assistant_start;
  }
  return { memory, prompt, placeholders: fmt.placeholders, stop: stopStrings(t) };
}
