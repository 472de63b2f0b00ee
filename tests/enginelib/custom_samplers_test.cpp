// The samplers we add to llama.cpp's chain, on hand-made candidate lists.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "llama-cpp.h"
#include "text/custom_samplers.h"

namespace {

// `arr` points into `data`, so a copied Cands would still refer to the original's vector. Samplers
// shrink or reorder `arr`, so the checks read its size rather than that of `data`.
struct Cands {
    std::vector<llama_token_data> data;
    llama_token_data_array arr{};
    explicit Cands(const std::vector<float> &logits) {
        for (size_t i = 0; i < logits.size(); i++) data.push_back({(llama_token)i, logits[i], 0.0f});
        // Nothing is selected yet (-1), and the list is marked unsorted, so a sampler that needs
        // order has to sort it itself.
        arr = {data.data(), data.size(), -1, false};
    }
    // Searches by id because a sampler may have moved the entries. A token that was cut gives NAN,
    // which equals nothing and so fails a float comparison.
    float logit_of(llama_token t) const {
        for (size_t i = 0; i < arr.size; i++)
            if (arr.data[i].id == t) return arr.data[i].logit;
        return NAN;
    }
};

// Takes ownership of `s` and frees it on return, so each call needs a newly made sampler.
void run(llama_sampler *s, Cands &c) {
    const llama_sampler_ptr held(s);
    llama_sampler_apply(held.get(), &c.arr);
}

} // namespace

TEST(CustomSamplers, TopAKeepsTokensAboveAOfTheTopSquared) {
    // Probabilities 0.5, 0.3, 0.15, 0.05.
    const std::vector<float> logits = {std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
    // The cut lies at a * 0.5 * 0.5. With a = 1 that is 0.25, which 0.5 and 0.3 pass; with a = 0.5
    // it is 0.125 and 0.15 passes too. With a = 4 it is 1.0, above even the top token, which is
    // kept all the same.
    struct { float a; size_t kept; } table[] = {{0.0f, 4}, {1.0f, 2}, {0.5f, 3}, {4.0f, 1}};
    for (const auto &row : table) {
        Cands c(logits);
        run(sampler_init_top_a(row.a), c);
        EXPECT_EQ(c.arr.size, row.kept) << "a=" << row.a;
        EXPECT_EQ(c.arr.data[0].id, 0);
    }
}

TEST(CustomSamplers, TailFreeCutsASortedTailAndKeepsAtLeastOne) {
    // The highest logit belongs to token 1, not token 0, so the order checks below fail if the
    // list is not sorted.
    const std::vector<float> logits = {0.0f, 3.0f, 2.9f, 2.8f, -1.0f, -1.2f, -4.0f, -6.0f};
    Cands all(logits);
    run(sampler_init_tail_free(1.0f), all);
    EXPECT_EQ(all.arr.size, logits.size()) << "z = 1 disables it";
    size_t prev = 0;
    for (float z : {0.05f, 0.5f, 0.95f}) {
        Cands c(logits);
        run(sampler_init_tail_free(z), c);
        EXPECT_GE(c.arr.size, 1u);
        EXPECT_LT(c.arr.size, logits.size()) << "z=" << z;
        EXPECT_GE(c.arr.size, prev) << "a larger z keeps no fewer";
        prev = c.arr.size;
        for (size_t i = 1; i < c.arr.size; i++) EXPECT_GE(c.arr.data[i - 1].logit, c.arr.data[i].logit);
        EXPECT_EQ(c.arr.data[0].id, 1) << "the likeliest token stays";
    }
}

// Each logit becomes top - factor * (top - logit)^2: with factor 1, logit 0 gives 2 - 4 = -2,
// while logit 1 stays at 2 - 1 = 1. Factor 0 leaves the logits alone.
TEST(CustomSamplers, SmoothingBendsLogitsQuadraticallyAroundTheTop) {
    Cands c({2.0f, 1.0f, 0.0f});
    run(sampler_init_smoothing(1.0f), c);
    EXPECT_FLOAT_EQ(c.logit_of(0), 2.0f);
    EXPECT_FLOAT_EQ(c.logit_of(1), 1.0f);
    EXPECT_FLOAT_EQ(c.logit_of(2), -2.0f);
    Cands off({2.0f, 1.0f, 0.0f});
    run(sampler_init_smoothing(0.0f), off);
    EXPECT_FLOAT_EQ(off.logit_of(2), 0.0f);
}

TEST(CustomSamplers, RepetitionPenaltyUsesRangeSlopeAndPresence) {
    // Flat: positive logits divided, negative multiplied, presence subtracted.
    std::vector<llama_token> history = {5, 7};
    Cands flat({0, 0, 0, 0, 0, 4.0f, 0, -1.0f, 0, 3.0f});
    run(sampler_init_rep_pen(&history, 2.0f, 10, 1.0f, 0.5f), flat);
    // 4 / 2 - 0.5 = 1.5, and for token 7 below -1 * 2 - 0.5 = -2.5.
    EXPECT_FLOAT_EQ(flat.logit_of(5), 1.5f);
    EXPECT_FLOAT_EQ(flat.logit_of(7), -2.5f);
    EXPECT_FLOAT_EQ(flat.logit_of(9), 3.0f) << "unseen token untouched";

    // Slope 2 over a range of 4: weight 1 - age/4 by the latest use; token 3
    // lies outside the range.
    history = {3, 5, 7, 8, 9};
    Cands sloped({0, 0, 0, 4.0f, 0, 4.0f, 0, 4.0f, 4.0f, 4.0f});
    run(sampler_init_rep_pen(&history, 2.0f, 4, 2.0f, 0.0f), sloped);
    EXPECT_FLOAT_EQ(sloped.logit_of(9), 2.0f);        // age 0: full penalty
    // Only the part of the penalty above 1 is weighted: 1 + (2 - 1) * 0.25 = 1.25.
    EXPECT_FLOAT_EQ(sloped.logit_of(5), 4.0f / 1.25f); // age 3: a quarter of it
    EXPECT_FLOAT_EQ(sloped.logit_of(3), 4.0f);         // age 4: out of range
}
