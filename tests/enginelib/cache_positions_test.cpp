// The positions of cached tokens around image chunks, on a hand-made cache
// record (no model): the rare paths (a shift that takes an image out, a
// failed decode mapped back to a token count) that whole generations seldom
// reach.
#include <gtest/gtest.h>

#include <vector>

#include "common/engine_state.h"
#include "text/cache_positions.h"

namespace {

// A slot's record: BOS and two text tokens, an image of 16 tokens advancing by 4 (a 4x4
// M-RoPE grid), 3 text tokens, an image of 6 advancing by 3, 2 text tokens.
void fill_cache(SlotMemory &m) {
    cache_forget(m);
    m.tokens = {1, 10, 11};
    cache_append_image(m, -5, 16, 4);
    m.tokens.insert(m.tokens.end(), {12, 13, 14});
    cache_append_image(m, -7, 6, 3);
    m.tokens.insert(m.tokens.end(), {15, 16});
}

} // namespace

TEST(CachePositions, ImagesAdvanceByTheirCountAndTheMapInverts) {
    SlotMemory m;
    fill_cache(m);
    ASSERT_EQ(m.tokens.size(), 30u);
    struct Case {
        size_t index;
        llama_pos pos;
        bool inside;
    } cases[] = {
        {0, 0, false},   {2, 2, false},   // text before: one each
        {3, 3, false},   {10, 3, true},   {18, 3, true}, // the first image: all at its start
        {19, 7, false},  {21, 9, false},  // text after it: 3 + 4
        {22, 10, false}, {25, 10, true},  // the second image
        {28, 13, false}, {29, 14, false}, {30, 15, false}, // and the next token's place
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cache_pos(m, c.index), c.pos) << c.index;
        EXPECT_EQ(inside_cached_image(m, c.index), c.inside) << c.index;
    }
    // Tokens below a position: an image counts whole once its position is passed.
    struct Below {
        llama_pos p;
        size_t n;
    } below[] = {{0, 0}, {3, 3}, {4, 19}, {7, 19}, {8, 20}, {10, 22}, {11, 28}, {15, 30}, {99, 30}};
    for (const auto &b : below) EXPECT_EQ(cache_count_below(m, b.p), b.n) << b.p;
}

TEST(CachePositions, CutsAndShiftsKeepTheRecordsInStep) {
    SlotMemory m;
    // Shifting out text and the first image: the second image moves down and
    // the positions after it follow.
    fill_cache(m);
    cache_erase(m, 1, 20);
    ASSERT_EQ(m.tokens.size(), 11u);
    ASSERT_EQ(m.images.size(), 1u);
    EXPECT_EQ(m.images[0].start, 3u);
    EXPECT_EQ(cache_pos(m, 3), 3);
    EXPECT_EQ(cache_pos(m, 9), 6);
    EXPECT_EQ(cache_pos(m, 11), 8);
    // Shifting out text only, after both images.
    fill_cache(m);
    cache_erase(m, 28, 29);
    EXPECT_EQ(m.images.size(), 2u);
    EXPECT_EQ(cache_pos(m, 28), 13);
    // A cut inside an image forgets it (its cells all sit at one position);
    // text appended afterwards runs one per token again.
    fill_cache(m);
    cache_truncate(m, 25);
    ASSERT_EQ(m.images.size(), 1u);
    EXPECT_EQ(cache_pos(m, 22), 10);
    m.tokens.resize(22);
    m.tokens.insert(m.tokens.end(), {20, 21});
    EXPECT_EQ(cache_pos(m, 23), 11);
    cache_truncate(m, 3);
    EXPECT_TRUE(m.images.empty());
    EXPECT_EQ(cache_pos(m, 3), 3);
}
