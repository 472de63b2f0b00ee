// Log-probabilities of each generated position, kept for the caller (see logprobs.h).
#include "text/logprobs.h"

#include <cmath>
#include <mutex>
#include <string>

#include "common/tokens.h"

// Log-softmax over the logits as given. generate_loop passes the model's own values, before
// biases, bans and grammar, so the chosen token need not be among the alternatives.
TokenLogprob logprob_at(const float *logits, int n_vocab, llama_token chosen) {
    TokenLogprob r{};
    r.chosen = chosen;
    float max_l = -INFINITY;
    for (int i = 0; i < n_vocab; i++) max_l = std::max(max_l, logits[i]);
    double sum = 0;
    // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow. Logits
    // 1000 and 999 give a sum of about 1.368, log_z about 1000.313 and log-probabilities of about
    // -0.313 and -1.313.
    for (int i = 0; i < n_vocab; i++) sum += std::exp((double)logits[i] - max_l);
    const float log_z = (float)(max_l + std::log(sum));
    // The five highest, kept sorted by insertion.
    for (int i = 0; i < n_vocab; i++) {
        const float l = logits[i];
        // Once the list is full, a tie with its lowest entry is skipped, so the lower token id
        // wins.
        if (r.count == OBX_LOGPROBS_MAX && l <= r.alt_logprob[OBX_LOGPROBS_MAX - 1]) continue;
        int pos = r.count < OBX_LOGPROBS_MAX ? r.count++ : OBX_LOGPROBS_MAX - 1;
        while (pos > 0 && r.alt_logprob[pos - 1] < l) {
            r.alt[pos] = r.alt[pos - 1];
            r.alt_logprob[pos] = r.alt_logprob[pos - 1];
            pos--;
        }
        r.alt[pos] = i;
        r.alt_logprob[pos] = l;
    }
    // The list held raw logits until here; subtracting one constant keeps its order.
    for (int k = 0; k < r.count; k++) r.alt_logprob[k] -= log_z;
    r.chosen_logprob = chosen >= 0 && chosen < n_vocab ? logits[chosen] - log_z : -INFINITY;
    return r;
}


void LogprobRecord::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
    values_.clear();
    texts_.clear();
}

void LogprobRecord::publish(const llama_vocab *vocab, const std::vector<TokenLogprob> &items) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.clear();
    // The items point into these strings, so texts_ must not reallocate while it fills: moving a
    // short string can move its characters. Each item adds at most 1 + OBX_LOGPROBS_MAX strings.
    texts_.reserve(items.size() * (1 + OBX_LOGPROBS_MAX));
    values_.assign(items.size() * OBX_LOGPROBS_MAX, 0.0f);
    items_.assign(items.size(), logprob_item{});
    for (size_t i = 0; i < items.size(); i++) {
        const TokenLogprob &t = items[i];
        logprob_item &o = items_[i];
        texts_.push_back(token_piece(vocab, t.chosen, true));
        o.selected_token = texts_.back().c_str();
        o.selected_logprob = t.chosen_logprob;
        o.option_count = t.count;
        // Each item owns a fixed stretch of values_; entries past option_count stay 0.
        o.logprobs = values_.data() + i * OBX_LOGPROBS_MAX;
        for (int k = 0; k < t.count; k++) {
            texts_.push_back(token_piece(vocab, t.alt[k], true));
            o.tokens[k] = texts_.back().c_str();
            o.logprobs[k] = t.alt_logprob[k];
        }
    }
}

// The result points into this record, so it holds only until the next clear or publish.
last_logprobs_outputs LogprobRecord::get() {
    std::lock_guard<std::mutex> lock(mu_);
    last_logprobs_outputs out{};
    out.count = (int32_t)items_.size();
    out.logprob_items = items_.empty() ? nullptr : items_.data();
    return out;
}
