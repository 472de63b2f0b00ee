// Fast-forward over the cached prefix and context shifting.
#include <string>

#include "engine_fixture.h"

TEST_F(EngineTest, FastForwardProcessesOnlyTheNewSuffix) {
    const std::string prompt = "once upon a time there was a cat and a dog";
    generation_inputs g = greedy_request("the moon", 4);
    e->generate(g); // something else in the cache first
    g.prompt = prompt.c_str();
    g.max_length = 8;
    generation_outputs first = e->generate(g);
    const std::string first_text = first.text;
    EXPECT_EQ(e->get_last_processed_count(), first.prompt_tokens - 1) << "only BOS was shared";

    // The same prompt again: all but the last token come from the cache, and
    // the answer is the same as from a fresh run.
    generation_outputs again = e->generate(g);
    EXPECT_EQ(e->get_last_processed_count(), 1);
    EXPECT_EQ(std::string(again.text), first_text);

    // The prompt grown by the answer and a few words: the old prompt and the
    // part of the answer that tokenizes the same way come from the cache.
    const std::string longer = prompt + first_text + " and the bird";
    g.prompt = longer.c_str();
    generation_outputs grown = e->generate(g);
    EXPECT_LE(e->get_last_processed_count(), grown.prompt_tokens - first.prompt_tokens + 1);
    EXPECT_GE(e->get_last_processed_count(), 3);
}

TEST(EngineContext, FastForwardOffReprocessesEverything) {
    const BoundEngine &e = engine_lib();
    load_model_inputs in = tiny_load();
    in.use_fastforward = false;
    ensure_loaded(in);
    generation_inputs g = greedy_request("once upon a time", 4);
    e.generate(g);
    generation_outputs r = e.generate(g);
    EXPECT_EQ(e.get_last_processed_count(), r.prompt_tokens);
}

// With a 96-token context the generation runs far past the context size,
// with shifting and (when shifting is off) by reprocessing the kept half.
TEST(EngineContext, GenerationContinuesPastTheContextSize) {
    const BoundEngine &e = engine_lib();
    for (bool shift : {true, false}) {
        load_model_inputs in = tiny_load(96);
        in.use_contextshift = shift;
        ensure_loaded(in);
        generation_inputs g = greedy_request("once upon a time there was", 300);
        g.max_context_length = 96;
        generation_outputs r = e.generate(g);
        EXPECT_EQ(r.status, 1) << "shift " << shift;
        EXPECT_EQ(r.completion_tokens, 300) << "shift " << shift;
        EXPECT_EQ(r.stopreason, OBX_STOP_LENGTH);
    }
}

// A prompt longer than the room left loses its front; the next, longer one
// finds the rest of its history further on in the cache and shifts it down.
TEST(EngineContext, TruncatedPromptReusesTheCacheByShifting) {
    const BoundEngine &e = engine_lib();
    ensure_loaded(tiny_load(128));
    std::string prompt;
    for (int i = 0; i < 40; i++) prompt += "the cat " + std::to_string(i) + " ";
    generation_inputs g = greedy_request(prompt.c_str(), 32);
    g.max_context_length = 128;
    generation_outputs first = e.generate(g);
    EXPECT_EQ(first.prompt_tokens, 96) << "room for max_length was left";
    const std::string longer = prompt + "and the dog";
    g.prompt = longer.c_str();
    e.generate(g);
    EXPECT_LT(e.get_last_processed_count(), 20) << "the kept history was reprocessed";
}

// The tiny model drafting for itself: greedy output must not change, and the
// drafts are mostly accepted (counted in the statistics).
TEST(EngineSpeculative, DraftModelKeepsTheGreedyOutput) {
    const BoundEngine &e = engine_lib();
    ensure_loaded(tiny_load());
    generation_inputs g = greedy_request("once upon a time there was", 64);
    const std::string plain = e.generate(g).text;
    EXPECT_EQ(e.get_last_draft_success(), 0);

    load_model_inputs in = tiny_load();
    in.draftmodel_filename = in.model_filename;
    in.draft_amount = 4;
    ensure_loaded(in);
    generation_outputs r = e.generate(g);
    EXPECT_EQ(std::string(r.text), plain);
    EXPECT_EQ(r.completion_tokens, 64);
    EXPECT_GT(e.get_last_draft_success(), 32);
    EXPECT_EQ(pieces_joined(e), plain);

    // Sampling goes through the same checks; a second run reuses the cache.
    g.temperature = 1.0f;
    g.seed = 5;
    r = e.generate(g);
    EXPECT_EQ(r.completion_tokens, 64);
    EXPECT_GT(e.get_last_draft_success() + e.get_last_draft_failed(), 0);
    r = e.generate(greedy_request("once upon a time there was", 64));
    EXPECT_EQ(std::string(r.text), plain) << "rejected drafts were left in the cache";
}
