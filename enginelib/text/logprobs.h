// Log-probabilities of a slot's last generation: the chosen token and the
// five likeliest alternatives at each position.
#pragma once

#include <mutex>
#include <string>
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

// What one slot publishes: the record handed out stays valid until the
// slot's next generation begins.
class LogprobRecord {
  public:
    // Publishes the positions of a finished generation (replacing the previous ones).
    void publish(const llama_vocab *vocab, const std::vector<TokenLogprob> &items);
    void clear();
    last_logprobs_outputs get();

  private:
    std::mutex mu_;
    std::vector<std::string> texts_;  // every token text the items point to
    std::vector<float> values_;       // the alternatives' log-probabilities, OBX_LOGPROBS_MAX per item
    std::vector<logprob_item> items_;
};
