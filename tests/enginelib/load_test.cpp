// Model loading, the tokenizer calls and the parts of the contract that only report.
#include <string>

#include "engine_fixture.h"
#include "support/test_support.h"

// Drives the engine through its bound C-style calls: load a tiny model, generate, tokenize, then
// read back statuses and counters. The loading tests use plain TEST and call load_model
// themselves, so they pair it with forget_load to keep the shared record of the loaded model from
// going stale. The TEST_F cases reach the engine through the fixture's pointer instead. The last
// test needs no engine and checks only the tool that writes the model file.
TEST(EngineLoad, BadLoadsFailCleanlyAndAGoodOneFollows) {
    const BoundEngine &e = engine_lib();
    forget_load();
    load_model_inputs in = tiny_load();
    in.model_filename = "/nonexistent/model.gguf";
    EXPECT_FALSE(e.load_model(in));

    in = tiny_load();
    // Every failing case starts again from tiny_load(), so just one setting is wrong at a time and
    // the refusal can be pinned on it.
    in.quant_v = 1; // a quantized V cache needs flash attention
    EXPECT_FALSE(e.load_model(in));

    in = tiny_load();
    in.lora_filename = "/nonexistent/lora.gguf";
    EXPECT_FALSE(e.load_model(in));

    // After a failed load generate reports failure instead of crashing.
    generation_outputs r = e.generate(greedy_request("hello", 4));
    EXPECT_EQ(r.status, 0);

    in = tiny_load(512);
    in.quant_k = 1;
    in.quant_v = 1;
    // Makes the quantized V cache acceptable: the same quant_v without this flag is refused above.
    in.flash_attention = true;
    in.blasbatchsize = -1;
    in.no_bos_token = true;
    in.moe_experts = 2; // no experts in this model: noted and left alone
    in.blasthreads = 2; // prompt batches get worker threads of their own
    const bool loaded = e.load_model(in);
    // Must come before the assertion, because a failing ASSERT_TRUE returns from the test at once
    // and would skip it.
    forget_load();
    ASSERT_TRUE(loaded);
    r = e.generate(greedy_request("hello", 4));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.completion_tokens, 4);
    token_count_outputs t = e.token_count("hello", 1);
    ASSERT_GE(t.count, 1);
    // The second argument of 1 asks for BOS, so this shows that no_bos_token wins over the
    // request; id 1 is this model's BOS.
    EXPECT_NE(t.ids[0], 1) << "BOS added although no_bos_token is set";
}

TEST(EngineLoad, LoraAdapterChangesTheOutput) {
    const BoundEngine &e = engine_lib();
    ensure_loaded(tiny_load());
    const generation_inputs g = greedy_request("once upon a time", 24);
    // Copied into a string before the model is replaced, so the later comparison does not depend
    // on the engine's own text buffer.
    const std::string plain = e.generate(g).text;

    obxtest::TempDir dir;
    const std::string lora = dir.file("lora.gguf");
    ASSERT_EQ(obxtest::run({obxtest::bin_dir() + "/obx-tinymodel", lora, "--lora"}).exit_code, 0);
    load_model_inputs in = tiny_load();
    // Only a pointer is stored, so the string lora has to outlive the load_model call.
    in.lora_filename = lora.c_str();
    in.lora_base = in.model_filename;
    in.use_mmap = false;
    const bool loaded = e.load_model(in);
    forget_load();
    ASSERT_TRUE(loaded);
    generation_outputs r = e.generate(g);
    EXPECT_EQ(r.completion_tokens, 24);
    EXPECT_NE(std::string(r.text), plain);
}

TEST_F(EngineTest, TokenCountAndDetokenizeRoundTrip) {
    const std::string text = "hello world, once upon a time: caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97!\n";
    token_count_outputs plain = e->token_count(text.c_str(), 0);
    ASSERT_GT(plain.count, 0);
    std::vector<int32_t> ids(plain.ids, plain.ids + plain.count);
    EXPECT_EQ(std::string(e->detokenize(plain)), text);

    token_count_outputs special = e->token_count(text.c_str(), 1);
    // The flag adds exactly one token, BOS, to the count from the plain call.
    ASSERT_EQ(special.count, (int32_t)ids.size() + 1);
    EXPECT_EQ(special.ids[0], 1) << "BOS first";

    // Whole words are single tokens; the ChatML markers are special tokens.
    EXPECT_EQ(e->token_count("hello", 0).count, 1);
    // One token for the marker and one for "user", even though the flag is 0.
    EXPECT_EQ(e->token_count("<|im_start|>user", 0).count, 2);

    // Nonsense ids never crash the tokenizer.
    int32_t junk[] = {-5, 1 << 30, 7};
    token_count_outputs bad{3, junk};
    EXPECT_NO_FATAL_FAILURE(e->detokenize(bad));
    token_count_outputs none{-1, nullptr};
    // A negative count with null ids must be treated as an empty list.
    EXPECT_STREQ(e->detokenize(none), "");
    EXPECT_EQ(e->token_count("", 0).count, 0);
}

TEST_F(EngineTest, ChatTemplateAndMediaStubs) {
    EXPECT_NE(std::string(e->get_chat_template()).find("<|im_start|>"), std::string::npos);
    EXPECT_FALSE(e->sd_load_model(sd_load_model_inputs{}));
    EXPECT_FALSE(e->whisper_load_model(whisper_load_model_inputs{}));
    EXPECT_FALSE(e->tts_load_model(tts_load_model_inputs{}));
    EXPECT_FALSE(e->embeddings_load_model(embeddings_load_model_inputs{}));
    // Status 0 means failure here, as it does for generate after a failed load.
    EXPECT_EQ(e->sd_generate(sd_generation_inputs{}).status, 0);
    EXPECT_EQ(e->embeddings_generate(embeddings_generation_inputs{}).status, 0);
}

TEST_F(EngineTest, StatisticsDescribeTheLastGeneration) {
    const int before = e->get_total_gens();
    generation_outputs r = e->generate(greedy_request("the river and the stone", 10));
    // Compared with the earlier reading because the total may already include generations from
    // other tests.
    EXPECT_EQ(e->get_total_gens(), before + 1);
    EXPECT_EQ(e->get_last_token_count(), r.completion_tokens);
    EXPECT_GT(e->get_last_process_time(), 0.0f);
    EXPECT_GT(e->get_last_eval_time(), 0.0f);
    EXPECT_EQ(e->get_last_draft_success(), 0);
    EXPECT_EQ(e->get_last_draft_failed(), 0);
}

TEST(EngineFixtureModel, TinyModelIsSmallAndTheSameEveryTime) {
    obxtest::TempDir dir;
    const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
    ASSERT_EQ(obxtest::run({tool, dir.file("a.gguf")}).exit_code, 0);
    ASSERT_EQ(obxtest::run({tool, dir.file("b.gguf"), "--size", "tiny"}).exit_code, 0);
    const std::string a = obxtest::read_file(dir.file("a.gguf"));
    // 2u << 20 is 2097152 bytes, or 2 MiB.
    EXPECT_LT(a.size(), 2u << 20);
    // One file was made without --size and the other with "tiny", so equal bytes show both
    // repeatable output and that tiny is the default.
    EXPECT_EQ(a, obxtest::read_file(dir.file("b.gguf")));
    EXPECT_NE(obxtest::run({tool, dir.file("c.gguf"), "--size", "huge"}).exit_code, 0);
}
