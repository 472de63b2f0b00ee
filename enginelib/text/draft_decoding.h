// Speculative decoding: the draft model proposes a few tokens greedily, the
// main model checks them all in one batch, and the sampler keeps those it
// would have chosen itself. Only a context of one slot speculates.
#pragma once

#include <vector>

#include "llama.h"

// Up to n tokens the draft model expects after `context` (the main cache's
// tokens followed by the token about to be decoded). Empty when the draft
// context cannot take them.
std::vector<llama_token> draft_tokens(const std::vector<llama_token> &context, int n);

struct SlotMemory;

// Decodes `toks` at the end of the slot's cache with logits for every one of
// them (slot_logits(m, i) holds the logits after toks[i]).
int decode_all_logits(SlotMemory &m, const std::vector<llama_token> &toks);
