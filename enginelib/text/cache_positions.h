// Where the tokens of the KV cache sit: the position each cached token has
// in the context. Text advances the position by one per token; an image
// chunk advances it by the projector's count for it, which for M-RoPE
// projectors (Qwen2-VL and its kind) is the longer side of its patch grid,
// less than its token count. Every change to a slot's token record that drops
// tokens goes through here, so that the image records stay in step.
#pragma once

#include <cstddef>

#include "llama.h"

struct SlotMemory;

// The position of cache token `i` of a slot; cache_pos(cache size) is where the next
// token goes. Every token of an image chunk has the chunk's first position.
llama_pos cache_pos(const SlotMemory &m, size_t i);

// Whether cache index `i` falls strictly inside an image chunk, where the
// cache cannot be cut or shifted.
bool inside_cached_image(const SlotMemory &m, size_t i);

// How many cached tokens sit below position `p` (the inverse of cache_pos).
size_t cache_count_below(const SlotMemory &m, llama_pos p);

// Appends an image chunk of `length` placeholder ids that advanced the
// position by `n_pos`.
void cache_append_image(SlotMemory &m, llama_token placeholder, size_t length, llama_pos n_pos);

// Keeps the first `n` cached tokens (the KV cells are the caller's).
void cache_truncate(SlotMemory &m, size_t n);

// Forgets cached tokens [from, to), for a shift that closed the gap.
void cache_erase(SlotMemory &m, size_t from, size_t to);

// Forgets everything.
void cache_forget(SlotMemory &m);
