// Keeping a slot's KV cells between generations: fast-forward over the
// longest common token prefix, shifting out a dropped chunk instead of
// reprocessing, and making room when a generation outgrows the slot's
// context. Each call acts on the slot's own sequence only.
#pragma once

#include <vector>

#include "llama.h"

struct SlotMemory;

// Drops everything from cache index `from` on; false when the cache cannot do that.
bool cut_cache(SlotMemory &m, int from);

// Lines the slot's cache up with `tokens` (the full new context; its first
// n_keep tokens are never shifted away) and returns how many of them are
// already there. At least the last token is always left to process.
int prepare_cache(SlotMemory &m, const std::vector<llama_token> &tokens, int n_keep);

// Frees about half of the tokens after the first n_keep, by shifting
// positions when allowed, else by reprocessing what is kept. False when
// nothing can be freed.
bool make_room(SlotMemory &m, int n_keep);
