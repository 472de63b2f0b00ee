// Samplers that llama.cpp does not have, written against its sampler
// interface so that they sit in the same chain as the built-in ones.
#pragma once

#include <vector>

#include "llama.h"

// Top-a: drops tokens whose probability is below a * (highest probability)^2.
llama_sampler *sampler_init_top_a(float a);
// Tail-free sampling with parameter z (1 or more disables it).
llama_sampler *sampler_init_tail_free(float z);
// Quadratic smoothing of the logits around the highest one.
llama_sampler *sampler_init_smoothing(float factor);
// Repetition penalty over the last `range` tokens of `history` (the prompt
// and the output so far; owned by the caller, read at each apply). A slope
// above 1 lets the penalty fade with a token's age: weight (1 - age/range)^(slope-1).
// The presence penalty is subtracted once from every token in the range.
llama_sampler *sampler_init_rep_pen(const std::vector<llama_token> *history, float penalty, int range, float slope,
                                    float presence);

// Sorts the candidates by logit, highest first, and fills their probabilities.
void softmax_sorted(llama_token_data_array *cur);
