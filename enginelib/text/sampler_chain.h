// The sampler chain of one request, built from its sampler fields and order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/records.h"
#include "llama-cpp.h"

// Sampler ids of sampler_order.
enum {
    SAMPLER_TOP_K = 0,
    SAMPLER_TOP_A = 1,
    SAMPLER_TOP_P = 2,
    SAMPLER_TFS = 3,
    SAMPLER_TYPICAL = 4,
    SAMPLER_TEMP = 5,
    SAMPLER_REP_PEN = 6,
};

// The chain: penalties, the ordered samplers and the selecting sampler.
// `history` (prompt and output tokens) must outlive the chain. The DRY
// sampler, when present, is primed with `history` as it stands.
llama_sampler_ptr build_sampler_chain(const generation_inputs &in, const llama_vocab *vocab,
                                      const std::vector<llama_token> *history, uint32_t seed);
