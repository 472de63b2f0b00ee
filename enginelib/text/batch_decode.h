// The shared decode of the text slots (continuous batching). Each slot's
// generation runs on its caller's thread; whenever it needs tokens decoded
// (its prompt, or the token it just chose) it hands them here and waits. One
// llama_decode per step carries every waiting slot's single pending token,
// then, in what is left of the batch, a chunk of the prompt of each slot
// still reading one: a long prompt never holds the others up for more than
// one batch. A step starts only when no slot is still reading the logits of
// the last one; the thread whose hand-over completes the set runs it (with
// one slot generating that is always its own thread, so one slot decodes
// exactly as a lone generation would, with no hand-over between threads).
//
// Every call on the text context (decodes and edits of the cache cells) is
// made through this file or under context_lock(), so that the slots' threads
// never use the context at the same time.
#pragma once

#include <functional>
#include <mutex>

#include "llama.h"

struct SlotMemory;

// Gets the decoder ready for a freshly loaded context of `n_slots` slots.
void batch_reset(int n_slots);

// Decodes `toks` at the end of the slot's sequence, in as many shared steps
// as they need, appending them to m.tokens; image placeholders are refused
// (the projector evaluates them). Logits come for the last one. Returns 0,
// 2 when the slot was asked to stop before its tokens were all in, or
// llama_decode's code; on failure m.tokens matches what really stayed in
// the cache.
int decode_tokens(SlotMemory &m, const llama_token *toks, int n);

// Runs `fn` on the context with no step running and no other slot reading
// logits, for the decodes the shared step does not make (draft checks,
// images). With want_logits the slot then reads the logits `fn` left.
int decode_alone(SlotMemory &m, bool want_logits, const std::function<int()> &fn);

// The logits after the slot's last decoded token (idx < 0), or at batch
// index idx of the slot's last decode_alone; null when there are none. Valid
// until the slot's next decode or release_logits.
const float *slot_logits(const SlotMemory &m, int idx = -1);

// The slot no longer reads its logits (its generation ended): the next step
// need not wait for it.
void release_logits(const SlotMemory &m);

// Whether every slot in the running decode asked to stop (the context's
// abort callback): a step is cut short only when none of its slots wants it.
bool decode_abort_requested();

// Held for cache edits (removing or shifting a slot's cells) outside the
// decodes above.
std::unique_lock<std::mutex> context_lock();
