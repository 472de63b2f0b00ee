// Keeping the KV cache between generations: fast-forward over the longest
// common token prefix, shifting out a dropped chunk instead of reprocessing,
// and making room when a generation outgrows the context.
#pragma once

#include <vector>

#include "llama.h"

// Decodes tokens at the end of the cache (batches of the context's size),
// appending them to engine.cache_tokens. Logits come for the last one.
// Image placeholders are refused (they are evaluated by the projector).
// Returns llama_decode's code; on failure the cache record matches what
// really stayed in the cache.
int decode_tokens(const llama_token *toks, int n);

// Drops everything from position `from` on; false when the cache cannot do that.
bool cut_cache(int from);

// Lines the cache up with `tokens` (the full new context; its first n_keep
// tokens are never shifted away) and returns how many of them are already
// there. At least the last token is always left to process.
int prepare_cache(const std::vector<llama_token> &tokens, int n_keep);

// Frees about half of the tokens after the first n_keep, by shifting
// positions when allowed, else by reprocessing what is kept. False when
// nothing can be freed.
bool make_room(int n_keep);
