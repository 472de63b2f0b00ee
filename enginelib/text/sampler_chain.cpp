// A request's sampler chain from its fields and order (see sampler_chain.h).
#include "text/sampler_chain.h"

#include <algorithm>
#include <string>

#include "text/custom_samplers.h"

namespace {

// Appends what one sampler id stands for, and nothing when the request's value for it is neutral
// or out of range. One id can add two samplers: the top-p id also adds min-p, and the temperature
// id puts smoothing ahead of temperature.
void add_ordered(llama_sampler *chain, int id, const generation_inputs &in, const std::vector<llama_token> *history) {
    switch (id) {
    case SAMPLER_TOP_K:
        if (in.top_k > 0) llama_sampler_chain_add(chain, llama_sampler_init_top_k(in.top_k));
        break;
    case SAMPLER_TOP_A:
        if (in.top_a > 0) llama_sampler_chain_add(chain, sampler_init_top_a(in.top_a));
        break;
    case SAMPLER_TOP_P:
        if (in.top_p > 0 && in.top_p < 1) llama_sampler_chain_add(chain, llama_sampler_init_top_p(in.top_p, 1));
        // min-p travels with top-p: both cut the tail by probability.
        if (in.min_p > 0) llama_sampler_chain_add(chain, llama_sampler_init_min_p(in.min_p, 1));
        break;
    case SAMPLER_TFS:
        if (in.tfs > 0 && in.tfs < 1) llama_sampler_chain_add(chain, sampler_init_tail_free(in.tfs));
        break;
    case SAMPLER_TYPICAL:
        if (in.typical_p > 0 && in.typical_p < 1) llama_sampler_chain_add(chain, llama_sampler_init_typical(in.typical_p, 1));
        break;
    case SAMPLER_TEMP:
        if (in.smoothing_factor > 0) llama_sampler_chain_add(chain, sampler_init_smoothing(in.smoothing_factor));
        // At zero or below no temperature step is added, as the caller ends the chain with a
        // greedy pick. A dynamic range counts even at temperature 1: a range of 0.5 lets it move
        // between 0.5 and 1.5.
        if (in.temperature > 0) {
            if (in.dynatemp_range > 0)
                llama_sampler_chain_add(chain, llama_sampler_init_temp_ext(in.temperature, in.dynatemp_range,
                                                                           in.dynatemp_exponent));
            else if (in.temperature != 1.0f)
                llama_sampler_chain_add(chain, llama_sampler_init_temp(in.temperature));
        }
        break;
    case SAMPLER_REP_PEN:
        // Either penalty alone brings the sampler in; a repetition penalty of zero or less is
        // passed as the neutral 1, so the presence penalty still works.
        if (in.rep_pen != 1.0f || in.presence_penalty != 0.0f)
            llama_sampler_chain_add(chain, sampler_init_rep_pen(history, in.rep_pen > 0 ? in.rep_pen : 1.0f,
                                                                in.rep_pen_range, in.rep_pen_slope,
                                                                in.presence_penalty));
        break;
    default: break;
    }
}

} // namespace

// DRY comes first, then either the short mirostat chain or the ordered samplers with XTC and
// top-n-sigma. Every return path must end in a sampler that selects a token, since the others only
// reshape the candidates. The chain owns and frees what is added to it.
llama_sampler_ptr build_sampler_chain(const generation_inputs &in, const llama_vocab *vocab,
                                      const std::vector<llama_token> *history, uint32_t seed) {
    llama_sampler_chain_params cp = llama_sampler_chain_default_params();
    cp.no_perf = true;
    llama_sampler_ptr owned(llama_sampler_chain_init(cp));
    llama_sampler *chain = owned.get();
    const bool greedy = in.temperature <= 0;

    if (in.dry_multiplier > 0) {
        std::vector<const char *> breakers;
        const int nb = std::clamp(in.dry_sequence_breakers_len, 0, 128);
        for (int i = 0; in.dry_sequence_breakers && i < nb; i++)
            if (in.dry_sequence_breakers[i] && *in.dry_sequence_breakers[i]) breakers.push_back(in.dry_sequence_breakers[i]);
        llama_sampler *dry = llama_sampler_init_dry(vocab, in.dry_multiplier, in.dry_base > 1 ? in.dry_base : 1.75f,
                                                    std::max(in.dry_allowed_length, 1), in.dry_penalty_last_n,
                                                    breakers.data(), breakers.size());
        if (dry) {
            if (history) {
                // DRY looks back over what it has been shown: show it the context.
                size_t n = history->size();
                // With a window of 64 and 1000 tokens of history, tokens 936 to 999 are shown,
                // oldest first because DRY matches sequences. A window of zero or less, or one not
                // shorter than the history, shows it all.
                size_t from = in.dry_penalty_last_n > 0 && (size_t)in.dry_penalty_last_n < n ? n - in.dry_penalty_last_n : 0;
                for (size_t i = from; i < n; i++) llama_sampler_accept(dry, (*history)[i]);
            }
            llama_sampler_chain_add(chain, dry);
        }
    }

    // Mirostat does its own truncation, so this branch ignores the sampler order, XTC and
    // top-n-sigma. Greedy selection wins over it.
    if (in.mirostat == 1 || in.mirostat == 2) {
        add_ordered(chain, SAMPLER_REP_PEN, in, history);
        if (greedy) {
            llama_sampler_chain_add(chain, llama_sampler_init_greedy());
            return owned;
        }
        if (in.temperature != 1.0f) llama_sampler_chain_add(chain, llama_sampler_init_temp(in.temperature));
        const float tau = in.mirostat_tau > 0 ? in.mirostat_tau : 5.0f;
        const float eta = in.mirostat_eta > 0 ? in.mirostat_eta : 0.1f;
        if (in.mirostat == 1)
            llama_sampler_chain_add(chain, llama_sampler_init_mirostat(llama_vocab_n_tokens(vocab), seed, tau, eta, 100));
        else
            llama_sampler_chain_add(chain, llama_sampler_init_mirostat_v2(seed, tau, eta));
        return owned;
    }

    // Repetition penalty, top-k, top-a, tail-free, typical, top-p with min-p, then temperature:
    // the cuts see penalized scores that temperature has not yet reshaped.
    static const int32_t default_order[] = {6, 0, 1, 3, 4, 2, 5};
    // A length out of range drops the request's whole order for the default one; it is not
    // truncated.
    const int n = in.sampler_len >= 1 && in.sampler_len <= OBX_SAMPLER_ORDER_MAX ? in.sampler_len : 0;
    const int32_t *order = n ? in.sampler_order : default_order;
    const int count = n ? n : 7;
    bool used[7] = {};
    for (int i = 0; i < count; i++) {
        const int id = order[i];
        // The range test must precede the lookup in used. The order 0, 0, 9, 5 gives top-k then
        // temperature; an id left out adds no sampler, even when its field is set.
        if (id < 0 || id > 6 || used[id]) continue; // unknown ids and repeats are skipped
        used[id] = true;
        add_ordered(chain, id, in, history);
    }
    // Above 0.5 no two tokens could both reach the threshold, and XTC removes something only when
    // at least two do.
    if (in.xtc_probability > 0 && in.xtc_threshold > 0 && in.xtc_threshold < 0.5f)
        llama_sampler_chain_add(chain, llama_sampler_init_xtc(in.xtc_probability, in.xtc_threshold, 1, seed));
    if (in.nsigma > 0) llama_sampler_chain_add(chain, llama_sampler_init_top_n_sigma(in.nsigma));
    llama_sampler_chain_add(chain, greedy ? llama_sampler_init_greedy() : llama_sampler_init_dist(seed));
    return owned;
}
