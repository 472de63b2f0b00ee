// The story view: the model continues the written text; Undo and Retry step
// back through what was generated.
import { $ } from './util.js';
import { gen, current, effective, mp } from './state.js';
import { runGeneration } from './generate.js';
import { baseRequest, canGenerate, withGeneration } from './chat.js';
import { saveCurrent } from './conversations.js';
import { pushShared } from './shared.js';

export async function generateStory() {
  if (!canGenerate()) return;
  const conv = current.conv;
  conv.story = $('story-text').value;
  conv.memory = $('story-memory').value;
  const ta = $('story-text');
  gen.storyUndo.push(conv.story);
  if (gen.storyUndo.length > 50) gen.storyUndo.shift();
  await withGeneration(async () => {
    const s = effective();
    const req = baseRequest();
    const budgetChars = Math.max(64, (s.max_context_length - s.max_length) * 3);
    req.memory = conv.memory;
    req.prompt = conv.story.length > budgetChars ? conv.story.slice(-budgetChars) : conv.story;
    req.stop_sequence = [];
    req.replace_instruct_placeholders = true;
    await runGeneration(req, s.stream, (piece) => {
      conv.story += piece;
      ta.value = conv.story;
      ta.scrollTop = ta.scrollHeight;
    });
  });
}

export function undoStory() {
  if (gen.active || !gen.storyUndo.length) return;
  current.conv.story = gen.storyUndo.pop();
  $('story-text').value = current.conv.story;
  saveCurrent();
  if (mp.on) pushShared();
}

export async function retryStory() {
  if (gen.active || !gen.storyUndo.length) return;
  current.conv.story = gen.storyUndo.pop();
  $('story-text').value = current.conv.story;
  await generateStory();
}
