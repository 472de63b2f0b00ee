// Our own samplers on llama.cpp's sampler interface (see custom_samplers.h).
#include "text/custom_samplers.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

void softmax_sorted(llama_token_data_array *cur) {
    if (cur->size == 0) return;
    if (!cur->sorted) {
        std::sort(cur->data, cur->data + cur->size,
                  [](const llama_token_data &a, const llama_token_data &b) { return a.logit > b.logit; });
        cur->sorted = true;
    }
    // Subtracting the largest logit keeps every exponent at or below zero, so exp cannot overflow.
    // Logits 2, 1, 0 become 1, 0.368, 0.135 and, divided by their sum, about 0.665, 0.245, 0.090.
    const float max_l = cur->data[0].logit;
    double sum = 0;
    for (size_t i = 0; i < cur->size; i++) {
        float p = std::exp(cur->data[i].logit - max_l);
        cur->data[i].p = p;
        sum += p;
    }
    for (size_t i = 0; i < cur->size; i++) cur->data[i].p = (float)(cur->data[i].p / sum);
}

namespace {

// Each custom sampler keeps its parameters in a small record; clone copies
// it, free deletes it.
template <typename P> struct Kind {
    static llama_sampler_i iface;
    // The sampler owns this heap copy until free deletes it. A clone gets its own copy, but a
    // pointer inside the record, such as RepPen's history, still leads to the same object.
    static llama_sampler *make(const P &p) { return llama_sampler_init(&iface, new P(p)); }
    static llama_sampler *clone(const llama_sampler *s) { return make(*(const P *)s->ctx); }
    static void free(llama_sampler *s) { delete (P *)s->ctx; }
    static void apply(llama_sampler *s, llama_token_data_array *cur) { ((P *)s->ctx)->apply(cur); }
    static const char *name(const llama_sampler *) { return P::name; }
};
// With accept and reset null, llama.cpp skips those calls: the records hold parameters only, with
// nothing to update per token.
template <typename P>
llama_sampler_i Kind<P>::iface = {
    /*name*/ Kind<P>::name, /*accept*/ nullptr, /*apply*/ Kind<P>::apply, /*reset*/ nullptr,
    /*clone*/ Kind<P>::clone, /*free*/ Kind<P>::free, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct TopA {
    static constexpr const char *name = "obx-top-a";
    float a;
    void apply(llama_token_data_array *cur) const {
        if (a <= 0 || cur->size <= 1) return;
        softmax_sorted(cur);
        const float p0 = cur->data[0].p;
        // The bar rises with the square of the top probability: for a = 0.2 it is 0.05 at p0 = 0.5
        // and 0.162 at p0 = 0.9. Starting `keep` at 1 saves the top token even when the bar is
        // above it.
        const float threshold = a * p0 * p0;
        size_t keep = 1;
        while (keep < cur->size && cur->data[keep].p >= threshold) keep++;
        cur->size = keep;
    }
};

struct TailFree {
    static constexpr const char *name = "obx-tail-free";
    float z;
    // Cuts where the probability curve, sorted downwards, stops bending. For 0.5, 0.3, 0.1, 0.06,
    // 0.04 the second differences are 0, 0.16, 0.02; with z = 0.9 the running share goes 0, 0.89,
    // 1, passes z at i = 2, and two tokens stay.
    void apply(llama_token_data_array *cur) const {
        if (z >= 1.0f || z <= 0.0f || cur->size <= 2) return;
        softmax_sorted(cur);
        const size_t n = cur->size;
        std::vector<float> d2(n - 2);
        double sum = 0;
        for (size_t i = 0; i + 2 < n; i++) {
            float d1a = cur->data[i].p - cur->data[i + 1].p;
            float d1b = cur->data[i + 1].p - cur->data[i + 2].p;
            d2[i] = std::fabs(d1a - d1b);
            sum += d2[i];
        }
        if (sum <= 0) return; // a flat distribution has no tail to cut
        double cum = 0;
        // Stays at n, keeping everything, if the running share never passes z.
        size_t last = n;
        for (size_t i = 0; i < d2.size(); i++) {
            cum += d2[i] / sum;
            if (cum > z && i >= 1) {
                last = i;
                break;
            }
        }
        cur->size = std::max<size_t>(last, 1);
    }
};

struct Smoothing {
    static constexpr const char *name = "obx-smoothing";
    float factor;
    void apply(llama_token_data_array *cur) const {
        if (factor <= 0 || cur->size == 0) return;
        float max_l = -INFINITY;
        for (size_t i = 0; i < cur->size; i++) max_l = std::max(max_l, cur->data[i].logit);
        // With every token masked to -infinity there is no finite peak to measure from.
        if (!std::isfinite(max_l)) return;
        for (size_t i = 0; i < cur->size; i++) {
            float d = cur->data[i].logit - max_l;
            // A logit loses the square of its distance to the peak times factor: at 0.3, one 2
            // below ends 1.2 below and one 5 below ends 7.5 below. Masked tokens stay at
            // -infinity.
            if (std::isfinite(d)) cur->data[i].logit = max_l - factor * d * d;
        }
        cur->sorted = false;
    }
};

struct RepPen {
    static constexpr const char *name = "obx-rep-pen";
    // Borrowed and read afresh at each apply, so the vector must outlive the sampler and its
    // clones; tokens appended to it count from the next apply on.
    const std::vector<llama_token> *history;
    float penalty;
    int range;
    float slope;
    float presence;
    void apply(llama_token_data_array *cur) const {
        if ((penalty == 1.0f && presence == 0.0f) || !history || history->empty() || range == 0) return;
        const size_t n = history->size();
        // A negative range covers the whole history; zero has already returned above.
        const size_t span = range < 0 ? n : std::min<size_t>(n, (size_t)range);
        // Weight of each token seen in the range: the one of its latest use.
        std::unordered_map<llama_token, float> weight;
        weight.reserve(span * 2);
        for (size_t age = 0; age < span; age++) {
            llama_token t = (*history)[n - 1 - age];
            // Ages run from newest to oldest, so the first weight stored is that of the latest
            // use, and repeats add nothing.
            if (weight.count(t)) continue;
            float w = 1.0f;
            // Fades with age: for range 100 and slope 2, age 0 weighs 1 and age 50 weighs 0.5. Age
            // stays below range, so the base is above zero.
            if (slope > 1.0f && range > 0) w = std::pow(1.0f - (float)age / (float)range, slope - 1.0f);
            weight.emplace(t, w);
        }
        for (size_t i = 0; i < cur->size; i++) {
            auto it = weight.find(cur->data[i].id);
            if (it == weight.end()) continue;
            // The weight scales only the part of the penalty beyond 1: 1.2 at weight 0.5 gives
            // 1.1.
            const float pen = 1.0f + (penalty - 1.0f) * it->second;
            float &l = cur->data[i].logit;
            // Dividing positive logits and multiplying negative ones makes a penalty above 1 lower
            // both: at 1.1, 2 becomes 1.82 and -2 becomes -2.2.
            if (pen > 0) l = l > 0 ? l / pen : l * pen;
            // Presence is taken off in full, whatever the token's age or count.
            l -= presence;
        }
        // Penalised tokens may have dropped below others, so softmax_sorted has to sort again.
        cur->sorted = false;
    }
};

} // namespace

llama_sampler *sampler_init_top_a(float a) { return Kind<TopA>::make(TopA{a}); }
llama_sampler *sampler_init_tail_free(float z) { return Kind<TailFree>::make(TailFree{z}); }
llama_sampler *sampler_init_smoothing(float factor) { return Kind<Smoothing>::make(Smoothing{factor}); }
llama_sampler *sampler_init_rep_pen(const std::vector<llama_token> *history, float penalty, int range, float slope,
                                    float presence) {
    return Kind<RepPen>::make(RepPen{history, penalty, range, slope, presence});
}
