// Log-probabilities of the last generation: the chosen token and the five
// likeliest alternatives at each position.
#pragma once

#include <vector>

#include "engine/records.h"
#include "llama.h"

struct TokenLogprob {
    llama_token chosen;
    float chosen_logprob;
    int count;
    llama_token alt[OBX_LOGPROBS_MAX];
    float alt_logprob[OBX_LOGPROBS_MAX];
};

// From the raw logits of one position.
TokenLogprob logprob_at(const float *logits, int n_vocab, llama_token chosen);

// Publishes the positions of a finished generation (replacing the previous ones).
void logprobs_publish(const llama_vocab *vocab, const std::vector<TokenLogprob> &items);
void logprobs_clear();
last_logprobs_outputs logprobs_get();
