// SDXL's text conditioning: the two encoders of the tiny SDXL checkpoint
// (CLIP-L 128 wide, bigG 192 wide with its text projection, two layers
// each), their hidden states without the final norm, bigG's pooled vector
// and the joined prompt conditioning, against the numpy reference
// sd_xl_text_reference.py on the same weights; and what a load refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "image/clip_merges.h"
#include "image/clip_tokenizer.h"
#include "image/conditioning.h"
#include "image/text_encoder.h"
#include "sd_fixture.h"

namespace {

constexpr int kWidthL = 128, kWidthG = 192, kWidth = kWidthL + kWidthG;
const std::string kPrompt = "a (red:1.2) cat sitting on the grass, high quality";

// The SDXL checkpoint (the shared fixture, as safetensors and GGUF), its
// two encoders and the tokenizer (the merges table is the same for every
// fixture), made once.
struct XlText {
    std::string st = sd().sdxl, gguf = sd().sdxl_gguf;
    std::unique_ptr<Checkpoint> ck;
    ClipTextModel l, g;
    ClipTokenizer tok;
    XlText() {
        std::string err;
        std::vector<std::string> merges;
        if (!(ck = Checkpoint::open(st, err)) || !l.load(*ck, ClipLayout::sdxl_l, cpu(), err) ||
            !g.load(*ck, ClipLayout::sdxl_g, cpu(), err) || !read_merges_file(sd().merges, merges, err) ||
            !tok.init(merges, l.config().vocab, err))
            throw std::runtime_error("the SDXL text fixture: " + err);
    }
};

XlText &xl() {
    static XlText f;
    return f;
}

// The reference's context and pooled vector for the windows (CLIP-L's ids
// and the weights; the reference pads bigG's itself).
void reference(const std::vector<TokenWindow> &windows, int clip_skip, std::vector<float> &context,
               std::vector<float> &pooled) {
    obxtest::TempDir tmp;
    std::string raw(4, '\0');
    const int32_t n = (int32_t)windows.size();
    memcpy(raw.data(), &n, 4);
    for (const TokenWindow &w : windows) {
        raw.append((const char *)w.ids.data(), w.ids.size() * 4);
        raw.append((const char *)w.weights.data(), w.weights.size() * 4);
    }
    obxtest::write_file(tmp.file("win.bin"), raw);
    std::vector<float> all = run_numpy("sd_xl_text_reference.py",
                                       {"context", xl().st, tmp.file("win.bin"), std::to_string(clip_skip), tmp.file("o.f32")},
                                       tmp.file("o.f32"));
    const size_t nc = windows.size() * kClipWindow * kWidth;
    ASSERT_EQ(all.size(), nc + kWidthG);
    context.assign(all.begin(), all.begin() + nc);
    pooled.assign(all.begin() + nc, all.end());
}

// f16 matrices make ggml round activations to f16 before each product. The
// hidden states here skip the final norm, so they keep the residual
// stream's size (up to about 7 on this fixture): bounds are relative to
// the reference's largest magnitude, 2e-3 at worst and 5e-4 on average
// (measured: 5e-4 and 1.4e-4). Leaving the final norm on the hidden states
// gives 0.2 to 0.4 at worst, the projection used untransposed 1.2, and bigG
// padded with the end token 0.7.
void expect_close(const std::vector<float> &out, const std::vector<float> &ref, const char *what) {
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5) << what;
    EXPECT_LT(d.worst / d.scale, 2e-3) << what;
    EXPECT_LT(d.mean / d.scale, 5e-4) << what;
}

} // namespace

// Both encoders, run directly, at clip_skip 2 (SDXL's default: the
// penultimate layer) and 1 (the last layer, still without the final norm),
// and the pooled vector, which uses every layer whatever clip_skip says.
TEST(SdxlText, EncodersMatchTheNumpyReference) {
    XlText &f = xl();
    EXPECT_EQ(f.l.config().width, kWidthL);
    EXPECT_EQ(f.l.config().proj, 0);
    EXPECT_TRUE(f.l.config().quick_gelu);
    EXPECT_EQ(f.g.config().width, kWidthG);
    EXPECT_EQ(f.g.config().heads, 3);
    EXPECT_EQ(f.g.config().proj, kWidthG);
    EXPECT_FALSE(f.g.config().quick_gelu);

    // Unit weights: no emphasis, so the reference's rows are the raw hidden states.
    TokenWindow wl = f.tok.windows(kPrompt, f.tok.end_id())[0];
    std::fill(wl.weights.begin(), wl.weights.end(), 1.0f);
    const std::vector<int32_t> ids_g = f.tok.windows(kPrompt, 0)[0].ids;
    std::string err;
    std::vector<std::vector<float>> hidden_g, pooled;
    for (int skip : {2, 1}) {
        SCOPED_TRACE("clip_skip " + std::to_string(skip));
        std::vector<float> hl, hg, pg;
        ASSERT_TRUE(f.l.encode_sdxl(wl.ids, skip, hl, nullptr, err)) << err;
        ASSERT_TRUE(f.g.encode_sdxl(ids_g, skip, hg, &pg, err)) << err;
        ASSERT_EQ(hl.size(), (size_t)kClipWindow * kWidthL);
        ASSERT_EQ(hg.size(), (size_t)kClipWindow * kWidthG);
        std::vector<float> ref, ref_pooled;
        ASSERT_NO_FATAL_FAILURE(reference({wl}, skip, ref, ref_pooled));
        std::vector<float> ref_l, ref_g;
        for (int t = 0; t < kClipWindow; t++) {
            ref_l.insert(ref_l.end(), ref.begin() + t * kWidth, ref.begin() + t * kWidth + kWidthL);
            ref_g.insert(ref_g.end(), ref.begin() + t * kWidth + kWidthL, ref.begin() + (t + 1) * kWidth);
        }
        expect_close(hl, ref_l, "CLIP-L hidden states");
        expect_close(hg, ref_g, "bigG hidden states");
        expect_close(pg, ref_pooled, "pooled");
        // The same graph without the pooled output gives the same hidden states.
        std::vector<float> alone;
        ASSERT_TRUE(f.g.encode_sdxl(ids_g, skip, alone, nullptr, err)) << err;
        EXPECT_EQ(alone, hg);
        hidden_g.push_back(hg);
        pooled.push_back(pg);
    }
    EXPECT_EQ(pooled[0], pooled[1]);
    EXPECT_GT(compare(hidden_g[0], hidden_g[1]).worst, 0.1);
}

// The prompt as the image engine encodes it: two windows (80 words and
// more), emphasis in both, default clip_skip, the two encoders' rows side
// by side, bigG padded with 0, and the pooled vector of the first window.
TEST(SdxlText, PromptConditioningMatchesTheNumpyReference) {
    XlText &f = xl();
    std::string prompt = "a (red:1.3) cat ";
    for (int i = 0; i < 80; i++) prompt += "dog ";
    prompt += "[blue] grass";
    const std::vector<TokenWindow> windows = f.tok.windows(prompt, f.tok.end_id());
    ASSERT_EQ(windows.size(), 2u);

    std::vector<float> context, pooled;
    int n = 0;
    std::string err;
    ASSERT_TRUE(encode_prompt_sdxl(f.l, f.g, f.tok, prompt, -1, context, n, pooled, err)) << err;
    EXPECT_EQ(n, 2);
    EXPECT_EQ(default_clip_skip(SdVersion::sdxl), 2);
    std::vector<float> ref, ref_pooled;
    ASSERT_NO_FATAL_FAILURE(reference(windows, 2, ref, ref_pooled));
    expect_close(context, ref, "context");
    expect_close(pooled, ref_pooled, "pooled");

    // The pooled vector is the first window's, whatever follows it.
    std::string first;
    for (int i = 0; i < 72; i++) first += "dog ";
    std::vector<float> c1, p1;
    ASSERT_TRUE(encode_prompt_sdxl(f.l, f.g, f.tok, "a (red:1.3) cat " + first, 2, c1, n, p1, err)) << err;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(p1, pooled);
}

// Each layout reads its own names; the GGUF form of the same checkpoint
// gives the same encoders; a missing or misshapen projection, or an
// encoder absent from the file, fails the load with the tensor's name.
TEST(SdxlText, LoadsByLayoutAndNamesWhatIsMissing) {
    XlText &f = xl();
    std::string err;
    auto gg = Checkpoint::open(f.gguf, err);
    ASSERT_TRUE(gg) << err;
    ClipTextModel gl, ggm;
    ASSERT_TRUE(gl.load(*gg, ClipLayout::sdxl_l, cpu(), err)) << err;
    ASSERT_TRUE(ggm.load(*gg, ClipLayout::sdxl_g, cpu(), err)) << err;
    const std::vector<int32_t> ids = f.tok.windows(kPrompt, 0)[0].ids;
    std::vector<float> a, b, pa, pb;
    ASSERT_TRUE(f.g.encode_sdxl(ids, 2, a, &pa, err)) << err;
    ASSERT_TRUE(ggm.encode_sdxl(ids, 2, b, &pb, err)) << err;
    EXPECT_EQ(a, b);
    EXPECT_EQ(pa, pb);

    // With quant the matrices become q8_0 but the projection, transposed in
    // the graph, stays f16: close to the plain encoder (q8_0 rounds to about
    // 0.5%, grown through the layers; measured 1.4% and 1.7% of the largest
    // value at worst), yet not equal.
    WeightOptions quant;
    quant.quant = true;
    ClipTextModel gq;
    ASSERT_TRUE(gq.load(*f.ck, ClipLayout::sdxl_g, cpu(), err, quant)) << err;
    ASSERT_TRUE(gq.encode_sdxl(ids, 2, b, &pb, err)) << err;
    for (const auto &[plain, q] : {std::pair{&a, &b}, std::pair{&pa, &pb}}) {
        const Diff d = compare(*q, *plain);
        EXPECT_GT(d.worst, 0.0);
        EXPECT_LT(d.worst, 0.05 * d.scale);
    }

    // CLIP-L has no projection, so no pooled vector.
    EXPECT_FALSE(f.l.encode_sdxl(ids, 2, a, &pa, err));
    EXPECT_NE(err.find("no text projection"), std::string::npos) << err;

    obxtest::TempDir tmp;
    const std::string proj = "conditioner.embedders.1.model.text_projection";
    const std::string no_proj = edited_safetensors(f.st, tmp.file("np.safetensors"), [&](nlohmann::json &h) { h.erase(proj); });
    const std::string bad_proj = edited_safetensors(f.st, tmp.file("bp.safetensors"), [&](nlohmann::json &h) {
        h[proj]["shape"] = {96, 384}; // same bytes, wrong width
    });
    const struct {
        std::string file;
        ClipLayout layout;
        std::string want;
    } cases[] = {
        {no_proj, ClipLayout::sdxl_g, "\"" + proj + "\" is missing"},
        {bad_proj, ClipLayout::sdxl_g, "\"" + proj + "\" has shape 384 x 96, expected 384 x 192"},
        {sd().st, ClipLayout::sdxl_l, "\"conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight\""},
        {sd().sd2, ClipLayout::sdxl_g, "\"conditioner.embedders.1.model.token_embedding.weight\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        auto ck = Checkpoint::open(c.file, err);
        ASSERT_TRUE(ck) << err;
        ClipTextModel m;
        err.clear();
        EXPECT_FALSE(m.load(*ck, c.layout, cpu(), err));
        EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
    // An SDXL checkpoint has no single encoder to load by version.
    ClipTextModel m;
    EXPECT_FALSE(m.load(*f.ck, SdVersion::sdxl, cpu(), err));
}
