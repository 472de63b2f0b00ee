// An M-RoPE vision projector through the C interface: the Qwen2-VL-shaped
// tiny model and projector that obx-tinymodel writes (an image of W x H
// pixels is (W/16) x (H/16) embeddings between <|vision_start|> and
// <|vision_end|>, and advances the position by the longer side only). The
// answers are checked against llama.cpp's own multimodal helpers placing the
// same chunks in a context of their own.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/base64.h"
#include "engine_fixture.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "support/test_support.h"

namespace {

// The fixture files (paths kept for the load records' C strings).
struct MropeFiles {
    std::string model = obxtest::tiny_qwen2vl_model(), projector = obxtest::tiny_qwen2vl_projector();
};

const MropeFiles &files() {
    static MropeFiles f;
    return f;
}

load_model_inputs mrope_load(int ctx = 1024) {
    load_model_inputs in = tiny_load(ctx);
    in.model_filename = files().model.c_str();
    in.mmproj_filename = files().projector.c_str();
    in.visionmaxres = 1024;
    return in;
}

// The library's answer: BOS, the image chunks and the prompt placed by
// mtmd_helper_eval_chunks, then `n` greedy tokens (end-of-generation tokens
// banned, as the requests below ask), each decoded at the next position.
struct LibraryAnswer {
    std::string text;
    size_t n_tokens = 0; // the whole prompt, image embeddings included
};

LibraryAnswer library_answer(const std::string &image_b64, const std::string &prompt, int n) {
    LibraryAnswer out;
    llama_model_params mp = llama_model_default_params();
    llama_model *model = llama_model_load_from_file(files().model.c_str(), mp);
    if (!model) throw std::runtime_error("reference: model not loaded");
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 1024;
    cp.n_batch = 512;
    cp.n_threads = cp.n_threads_batch = 1;
    llama_context *ctx = llama_init_from_model(model, cp);
    mtmd_context_params pp = mtmd_context_params_default();
    pp.n_threads = 1;
    pp.warmup = false;
    pp.print_timings = false;
    mtmd_context *mc = mtmd_init_from_file(files().projector.c_str(), model, pp);
    if (!ctx || !mc) throw std::runtime_error("reference: context or projector not made");

    const std::string bytes = base64_decode(image_b64).value_or("");
    mtmd_bitmap *bmp = mtmd_helper_bitmap_init_from_buf(mc, (const unsigned char *)bytes.data(), bytes.size(), false,
                                                        mtmd_helper_init_opt_default())
                           .bitmap;
    const std::string text = std::string(mtmd_default_marker()) + prompt;
    mtmd_input_text in{text.c_str(), text.size(), true, true};
    mtmd_input_chunks *chunks = mtmd_input_chunks_init();
    const mtmd_bitmap *list[1] = {bmp};
    llama_pos n_past = 0;
    if (!bmp || mtmd_tokenize(mc, chunks, &in, list, 1) != 0 ||
        mtmd_helper_eval_chunks(mc, ctx, chunks, 0, 0, 512, true, &n_past) != 0)
        throw std::runtime_error("reference: the image was not evaluated");
    out.n_tokens = mtmd_helper_get_n_tokens(chunks);

    const llama_vocab *vocab = llama_model_get_vocab(model);
    const int n_vocab = llama_vocab_n_tokens(vocab);
    llama_batch b = llama_batch_init(1, 0, 1);
    for (int i = 0; i < n; i++) {
        const float *logits = llama_get_logits_ith(ctx, -1);
        llama_token best = -1;
        for (llama_token t = 0; t < n_vocab; t++)
            if (!llama_vocab_is_eog(vocab, t) && (best < 0 || logits[t] > logits[best])) best = t;
        char piece[64];
        const int len = llama_token_to_piece(vocab, best, piece, sizeof piece, 0, false);
        // (a NUL byte piece cannot pass the C interface's text)
        for (int k = 0; k < len; k++)
            if (piece[k] != '\0') out.text += piece[k];
        b.n_tokens = 1;
        b.token[0] = best;
        b.pos[0] = n_past++;
        b.n_seq_id[0] = 1;
        b.seq_id[0][0] = 0;
        b.logits[0] = 1;
        if (llama_decode(ctx, b) != 0) throw std::runtime_error("reference: decode failed");
    }
    llama_batch_free(b);
    mtmd_input_chunks_free(chunks);
    mtmd_bitmap_free(bmp);
    mtmd_free(mc);
    llama_free(ctx);
    llama_model_free(model);
    return out;
}

class MropeVision : public ::testing::Test {
  protected:
    const BoundEngine *e = nullptr;
    void SetUp() override {
        e = &engine_lib();
        ensure_loaded(mrope_load());
    }
    generation_outputs run(const char *prompt, std::vector<std::string> images, int n = 8, int ctx = 1024) {
        generation_inputs g = greedy_request(prompt, n);
        g.max_context_length = ctx;
        for (size_t i = 0; i < images.size(); i++) g.images[i] = images[i].c_str();
        for (size_t i = images.size(); i < OBX_IMAGES_MAX; i++) g.images[i] = "";
        return e->generate(g);
    }
};

} // namespace

// Images whose token count and position advance differ by different amounts:
// the prompt grows by the token count (and the two markers), and the answer
// is the library's, so the text after the image sits where it places it.
TEST_F(MropeVision, TextAfterAnImageIsPlacedAsTheLibraryPlacesIt) {
    struct Case {
        int w, h, seed;
        size_t embeddings; // (w/16) x (h/16)
    } cases[] = {{64, 64, 1, 16}, {96, 32, 2, 12}, {48, 80, 3, 15}};
    const int plain = run("Describe:", {}).prompt_tokens;
    for (const auto &c : cases) {
        const std::string img = obxtest::png_base64(c.w, c.h, c.seed);
        const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h);
        run("the moon", {}); // something else in the cache first
        generation_outputs r = run("Describe:", {img});
        ASSERT_EQ(r.status, 1) << where << ": " << r.text;
        EXPECT_EQ((size_t)r.prompt_tokens, plain + c.embeddings + 2) << where;
        const LibraryAnswer ref = library_answer(img, "Describe:", 8);
        EXPECT_EQ((size_t)r.prompt_tokens, ref.n_tokens) << where;
        EXPECT_EQ(std::string(r.text), ref.text) << where;
    }
}

TEST_F(MropeVision, SameImageFastForwardsAndAnotherIsEvaluatedAgain) {
    const std::string a = obxtest::png_base64(64, 64, 1), b = obxtest::png_base64(96, 32, 2);
    run("the moon", {});
    generation_outputs first = run("Describe:", {a, b});
    ASSERT_EQ(first.status, 1) << first.text;
    const std::string first_text = first.text;
    // The same images again: only the last prompt token is processed.
    generation_outputs again = run("Describe:", {a, b});
    EXPECT_EQ(again.prompt_tokens, first.prompt_tokens);
    EXPECT_EQ(e->get_last_processed_count(), 1);
    EXPECT_EQ(std::string(again.text), first_text);
    // The same image with more text after it: the image comes from the cache
    // and the new text is placed after it as in a fresh run.
    run("Describe:", {a});
    generation_outputs longer = run("Describe: the cat and the dog", {a});
    ASSERT_EQ(longer.status, 1);
    EXPECT_LE(e->get_last_processed_count(), longer.prompt_tokens - (1 + 16 + 2)) << "the image was evaluated again";
    EXPECT_EQ(std::string(longer.text), library_answer(a, "Describe: the cat and the dog", 8).text);
    // A different second image: BOS, the first image with its markers and the
    // second's opening marker stay cached; the second image is evaluated again.
    run("Describe:", {a, b});
    generation_outputs swapped = run("Describe:", {a, obxtest::png_base64(96, 32, 7)});
    ASSERT_EQ(swapped.status, 1);
    EXPECT_EQ(e->get_last_processed_count(), swapped.prompt_tokens - (1 + (1 + 16 + 1) + 1));
    const std::string swapped_text = swapped.text;
    run("the moon", {});
    EXPECT_EQ(std::string(run("Describe:", {a, obxtest::png_base64(96, 32, 7)}).text), swapped_text);
}

// The cache of an M-RoPE model cannot shift positions, so a generation that
// outgrows the context keeps the image and processes the kept text again.
// The answer starts as the library's, and the same request afterwards (the
// image from the cache, the rest placed after it again) answers the same.
TEST(MropeVisionContext, FullContextKeepsTheImageAndItsPositions) {
    const BoundEngine &e = engine_lib();
    for (bool shift : {true, false}) {
        load_model_inputs in = mrope_load(128);
        in.use_contextshift = shift;
        ensure_loaded(in);
        const std::string img = obxtest::png_base64(64, 64, 1);
        auto request = [&] {
            generation_inputs g = greedy_request("Describe:", 120);
            g.max_context_length = 128;
            g.images[0] = img.c_str();
            for (int i = 1; i < OBX_IMAGES_MAX; i++) g.images[i] = "";
            return g;
        };
        generation_outputs r = e.generate(request());
        ASSERT_EQ(r.status, 1) << r.text;
        EXPECT_EQ(r.completion_tokens, 120) << "shift " << shift;
        const std::string long_text = r.text;
        const std::string start = library_answer(img, "Describe:", 8).text;
        EXPECT_EQ(long_text.substr(0, start.size()), start) << "shift " << shift;
        r = e.generate(request());
        EXPECT_LT(e.get_last_processed_count(), r.prompt_tokens) << "the image was not reused";
        EXPECT_EQ(std::string(r.text), long_text) << "shift " << shift;
    }
    forget_load();
}
