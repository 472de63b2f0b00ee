// The positions of cached tokens around image chunks, on a hand-made cache
// record (no model): the rare paths (a shift that takes an image out, a
// failed decode mapped back to a token count) that whole generations seldom
// reach.
#include <gtest/gtest.h>

#include <vector>

#include "common/engine_state.h"
#include "text/cache_positions.h"

namespace {

// BOS and two text tokens, an image of 16 tokens advancing by 4 (a 4x4
// M-RoPE grid), 3 text tokens, an image of 6 advancing by 3, 2 text tokens.
void fill_cache() {
    cache_forget();
    engine.cache_tokens = {1, 10, 11};
    cache_append_image(-5, 16, 4);
    engine.cache_tokens.insert(engine.cache_tokens.end(), {12, 13, 14});
    cache_append_image(-7, 6, 3);
    engine.cache_tokens.insert(engine.cache_tokens.end(), {15, 16});
}

struct Forget {
    ~Forget() { cache_forget(); }
};

} // namespace

TEST(CachePositions, ImagesAdvanceByTheirCountAndTheMapInverts) {
    Forget f;
    fill_cache();
    ASSERT_EQ(engine.cache_tokens.size(), 30u);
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
        EXPECT_EQ(cache_pos(c.index), c.pos) << c.index;
        EXPECT_EQ(inside_cached_image(c.index), c.inside) << c.index;
    }
    // Tokens below a position: an image counts whole once its position is passed.
    struct Below {
        llama_pos p;
        size_t n;
    } below[] = {{0, 0}, {3, 3}, {4, 19}, {7, 19}, {8, 20}, {10, 22}, {11, 28}, {15, 30}, {99, 30}};
    for (const auto &b : below) EXPECT_EQ(cache_count_below(b.p), b.n) << b.p;
}

TEST(CachePositions, CutsAndShiftsKeepTheRecordsInStep) {
    Forget f;
    // Shifting out text and the first image: the second image moves down and
    // the positions after it follow.
    fill_cache();
    cache_erase(1, 20);
    ASSERT_EQ(engine.cache_tokens.size(), 11u);
    ASSERT_EQ(engine.cache_images.size(), 1u);
    EXPECT_EQ(engine.cache_images[0].start, 3u);
    EXPECT_EQ(cache_pos(3), 3);
    EXPECT_EQ(cache_pos(9), 6);
    EXPECT_EQ(cache_pos(11), 8);
    // Shifting out text only, after both images.
    fill_cache();
    cache_erase(28, 29);
    EXPECT_EQ(engine.cache_images.size(), 2u);
    EXPECT_EQ(cache_pos(28), 13);
    // A cut inside an image forgets it (its cells all sit at one position);
    // text appended afterwards runs one per token again.
    fill_cache();
    cache_truncate(25);
    ASSERT_EQ(engine.cache_images.size(), 1u);
    EXPECT_EQ(cache_pos(22), 10);
    engine.cache_tokens.resize(22);
    engine.cache_tokens.insert(engine.cache_tokens.end(), {20, 21});
    EXPECT_EQ(cache_pos(23), 11);
    cache_truncate(3);
    EXPECT_TRUE(engine.cache_images.empty());
    EXPECT_EQ(cache_pos(3), 3);
}
