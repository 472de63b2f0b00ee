// The image engine: checkpoint files (safetensors and GGUF), version
// detection and load errors, the CLIP tokenizer, and the CLIP text
// transformer and UNet blocks against independent numpy references
// (sd_reference.py) on the tiny checkpoints (sd_fixture.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "image/clip_merges.h"
#include "image/clip_tokenizer.h"
#include "image/conditioning.h"
#include "image/safetensors.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/text_encoder.h"
#include "image/unet.h"
#include "image/unet_blocks.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> merges_lines() {
    std::vector<std::string> m;
    std::string err;
    EXPECT_TRUE(read_merges_file(sd().merges, m, err)) << err;
    return m;
}

} // namespace

TEST(Safetensors, BrokenHeadersAreRefusedWithTheReason) {
    const struct {
        const char *json;
        uint64_t data;
        const char *why;
    } cases[] = {
        {"[1,2]", 0, "not a JSON object"},
        {"{\"a\":", 0, "not a JSON object"},
        {R"({"w":{"dtype":"Q4","shape":[2],"data_offsets":[0,2]}})", 2, "unknown dtype Q4"},
        {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, "outside the data"},
        {R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8, "do not match the shape"},
        {R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,8]}})", 8, "whole numbers"},
        {R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[8,0]}})", 8, "outside the data"},
        {R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,8]}})", 8,
         "too many elements"},
        {R"({"w":{"dtype":"F32","shape":[2]}})", 8, "no data_offsets"},
        {R"({"w":3})", 8, "not an object"},
    };
    for (const auto &c : cases) {
        SafetensorsHeader h;
        std::string err;
        EXPECT_FALSE(parse_safetensors_header(c.json, c.data, h, err)) << c.json;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.json << " -> " << err;
    }
    // The length prefix must fit the file.
    const uint8_t big[8] = {0xff, 0xff, 0, 0, 0, 0, 0, 0};
    std::string err;
    EXPECT_EQ(safetensors_header_length(big, 1000, err), 0u);
    EXPECT_EQ(safetensors_header_length(big, 8 + 0xffff, err), 0xffffu);

    SafetensorsHeader h;
    ASSERT_TRUE(parse_safetensors_header(
        R"({"__metadata__":{"format":"pt","n":1},"b":{"dtype":"BF16","shape":[2,3],"data_offsets":[8,20]},
            "a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
        20, h, err))
        << err;
    ASSERT_EQ(h.tensors.size(), 2u);
    EXPECT_EQ(h.tensors[1].name, "b");
    EXPECT_EQ(h.tensors[1].shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(h.tensors[1].begin, 8u);
    EXPECT_EQ(h.metadata.at("format"), "pt");
    EXPECT_EQ(h.metadata.count("n"), 0u); // only text values are metadata
}

// The GGUF form holds the same tensors, shapes and values as the
// safetensors form, under the full names, and both are SD 1.x.
TEST(Checkpoint, SafetensorsAndGgufHoldTheSameModel) {
    std::string err;
    auto st = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(st) << err;
    auto gg = Checkpoint::open(sd().gguf, err);
    ASSERT_TRUE(gg) << err;
    std::string missing;
    EXPECT_EQ(detect_sd_version(*st, true, missing), SdVersion::sd1) << missing;
    EXPECT_EQ(detect_sd_version(*gg, true, missing), SdVersion::sd1) << missing;
    EXPECT_TRUE(st->merges().empty());
    const std::vector<std::string> table = merges_lines();
    EXPECT_EQ(gg->merges(), std::vector<std::string>(table.begin() + 1, table.end())); // less the version line

    // The id list is integer data: listed, but not readable as floats.
    const std::string ids = "cond_stage_model.transformer.text_model.embeddings.position_ids";
    ASSERT_TRUE(st->find(ids));
    EXPECT_EQ(st->find(ids)->type, GGML_TYPE_COUNT);
    std::vector<float> f;
    EXPECT_FALSE(st->read_f32(ids, f, err));
    EXPECT_NE(err.find("not f32, f16 or bf16"), std::string::npos);

    size_t compared = 0;
    std::set<ggml_type> types;
    for (const auto &[name, t] : gg->tensors()) {
        const CheckpointTensor *s = st->find(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->type, t.type) << name;
        for (int d = 0; d < 4; d++) EXPECT_EQ(s->ne[d], t.ne[d]) << name;
        std::vector<float> a, b;
        ASSERT_TRUE(st->read_f32(name, a, err)) << err;
        ASSERT_TRUE(gg->read_f32(name, b, err)) << err;
        ASSERT_EQ(a, b) << name;
        types.insert(t.type);
        compared++;
    }
    EXPECT_EQ(compared + 1, st->tensors().size()); // all but the id list
    EXPECT_EQ(types, (std::set<ggml_type>{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}));

    // bf16 converts exactly; f16 read as f16 round-trips through f32.
    const std::string pos = "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight";
    std::vector<ggml_fp16_t> h;
    ASSERT_TRUE(st->read_f32(pos, f, err));
    ASSERT_TRUE(st->read_f16(pos, h, err));
    ASSERT_EQ(f.size(), (size_t)77 * 128);
    for (size_t i = 0; i < f.size(); i += 97) EXPECT_NEAR(ggml_fp16_to_fp32(h[i]), f[i], 1e-2f * (1 + std::fabs(f[i])));
}

// Every load failure is a clean false with a message naming the fault; the
// generation without a loaded model fails the same way.
TEST(ImageLoad, FailuresNameWhatIsMissing) {
    const BoundEngine &e = engine_lib();
    obxtest::TempDir tmp;
    const std::string with_merges = sd().dir.path + "/", no_merges = tmp.path + "/";
    obxtest::write_file(tmp.file("empty.safetensors"), "");
    obxtest::write_file(tmp.file("junk.safetensors"), std::string(64, 'x'));
    const std::string gg = obxtest::read_file(sd().gguf);
    obxtest::write_file(tmp.file("cut.gguf"), gg.substr(0, gg.size() / 2));
    obxtest::write_file(tmp.file("junk.gguf"), "GGUF" + std::string(60, '\x7f'));
    const std::string no_unet = edited_safetensors(sd().st, tmp.file("no-unet.safetensors"), [](nlohmann::json &h) {
        h.erase("model.diffusion_model.input_blocks.0.0.weight");
    });
    const std::string no_text = edited_safetensors(sd().st, tmp.file("no-text.safetensors"), [](nlohmann::json &h) {
        for (auto it = h.begin(); it != h.end();)
            it = it.key().rfind("cond_stage_model.", 0) == 0 ? h.erase(it) : std::next(it);
    });
    const std::string no_layer = edited_safetensors(sd().st, tmp.file("no-layer.safetensors"), [](nlohmann::json &h) {
        h.erase("cond_stage_model.transformer.text_model.encoder.layers.1.mlp.fc2.bias");
    });
    const std::string bad_unet = edited_safetensors(sd().st, tmp.file("bad-unet.safetensors"), [](nlohmann::json &h) {
        h.erase("model.diffusion_model.middle_block.1.proj_out.weight");
    });
    const std::string bad_pos = edited_safetensors(sd().st, tmp.file("bad-pos.safetensors"), [](nlohmann::json &h) {
        h["cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"]["shape"] = {154, 64};
    });
    const struct {
        std::string model, exe, why;
    } cases[] = {
        {tmp.file("absent.safetensors"), with_merges, "cannot open"},
        {tmp.file("empty.safetensors"), with_merges, "too short"},
        {tmp.file("junk.safetensors"), with_merges, "header length"},
        {tmp.file("cut.gguf"), with_merges, "lies outside the file"},
        {tmp.file("junk.gguf"), with_merges, "not a readable GGUF file"},
        {no_unet, with_merges, "\"model.diffusion_model.input_blocks.0.0.weight\" is missing"},
        {no_text, with_merges, "a text encoder"},
        {no_layer, with_merges, "\"cond_stage_model.transformer.text_model.encoder.layers.1.mlp.fc2.bias\" is missing"},
        {bad_unet, with_merges, "\"model.diffusion_model.middle_block.1.proj_out.weight\" is missing"},
        {bad_pos, with_merges, "position_embedding.weight\" has shape 64 x 154, expected 128 x 77"},
        {sd().st, no_merges, no_merges + "clip_merges.txt does not exist"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(e.sd_load_model(sd_record(c.model, c.exe))) << c.model;
        const std::string err = e.sd_last_error();
        EXPECT_NE(err.find(c.why), std::string::npos) << c.model << " -> " << err;
    }
    sd_generation_inputs g{};
    g.prompt = g.negative_prompt = g.init_images = g.sample_method = "";
    const sd_generation_outputs out = e.sd_generate(g);
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(std::string(e.sd_last_error()).find("no image model is loaded"), std::string::npos);
}

namespace {

struct TokFixture {
    std::vector<std::string> m = merges_lines();
    ClipTokenizer tok;
    TokFixture() {
        std::string err;
        EXPECT_TRUE(tok.init(m, 512 + (int)m.size() - 1 + 2, err)) << err;
    }
    // A whole fixture word is the token of the merge that completes it: 512 + its rank.
    int32_t word(const std::string &last_merge) const {
        for (size_t i = 1; i < m.size(); i++)
            if (m[i] == last_merge) return (int32_t)(512 + i - 1);
        ADD_FAILURE() << last_merge;
        return -1;
    }
};

// Byte tokens come in CLIP's order: printable '!'..'~' first, so byte b of
// that range is b - 33, and its end-of-word form 256 later.
int32_t byte_tok(char c, bool end_of_word) { return (int32_t)(c - 33) + (end_of_word ? 256 : 0); }

} // namespace

TEST(ClipTokenizer, WordsBytesAndSpecialTokens) {
    const TokFixture f;
    const int n_merges = (int)f.m.size() - 1; // less the version line
    EXPECT_EQ(f.tok.start_id(), 512 + n_merges);
    EXPECT_EQ(f.tok.end_id(), 513 + n_merges);
    // Lower-cased, white space collapsed; "!!" has no merge: '!' then '!</w>'.
    EXPECT_EQ(f.tok.encode("  A PHOTO\tof the   cat!! "),
              (std::vector<int32_t>{byte_tok('a', true), f.word("phot o</w>"), f.word("o f</w>"), f.word("th e</w>"),
                                    f.word("ca t</w>"), byte_tok('!', false), byte_tok('!', true)}));
    // A word made of known merges only partly: "cats" is "cat" then "s</w>"?
    // No: "ca t</w>" needs the end mark, so it stays "ca", "t", "s</w>".
    EXPECT_EQ(f.tok.encode("cats"), (std::vector<int32_t>{f.word("c a"), byte_tok('t', false), byte_tok('s', true)}));
    // Digits are split one by one; contractions stand apart; special tokens are recognised.
    EXPECT_EQ(f.tok.encode("12"), (std::vector<int32_t>{byte_tok('1', true), byte_tok('2', true)}));
    EXPECT_EQ(f.tok.encode("cat's"), (std::vector<int32_t>{f.word("ca t</w>"), byte_tok('\'', false), byte_tok('s', true)}));
    EXPECT_EQ(f.tok.encode("<|startoftext|>cat<|endoftext|>"),
              (std::vector<int32_t>{f.tok.start_id(), f.word("ca t</w>"), f.tok.end_id()}));
    // Non-ASCII letters are lower-cased too and go through their UTF-8 bytes.
    EXPECT_EQ(f.tok.encode("CAFÉ ΣΑ"), f.tok.encode("café σα"));
    EXPECT_EQ(f.tok.encode("é").size(), 2u);
    // Invalid UTF-8 and a very long word are handled, not fatal.
    EXPECT_FALSE(f.tok.encode(std::string("\xff\xfe", 2)).empty());
    EXPECT_GE(f.tok.encode(std::string(5000, 'q')).size(), 5000u);

    std::vector<std::string> short_table(f.m.begin(), f.m.begin() + 5);
    ClipTokenizer t2;
    std::string err;
    EXPECT_FALSE(t2.init(short_table, 512 + n_merges + 2, err));
    EXPECT_NE(err.find("has 4 entries; the text encoder needs " + std::to_string(n_merges)), std::string::npos) << err;
    EXPECT_FALSE(t2.init({"#version: 0.2", "ab"}, 512 + 1 + 2, err));
    EXPECT_NE(err.find("line 2 is not two symbols"), std::string::npos) << err;
}

TEST(ClipTokenizer, EmphasisSyntax) {
    const float up = 1.1f, down = 1.0f / 1.1f;
    const struct {
        const char *prompt;
        std::vector<WeightedText> want;
    } cases[] = {
        {"a (b) c", {{"a ", 1}, {"b", up}, {" c", 1}}},
        {"(red cat:1.5), dog", {{"red cat", 1.5f}, {", dog", 1}}},
        {"((a)) [b]", {{"a", up * up}, {" ", 1}, {"b", down}}},
        {"(a (b:0.5))", {{"a ", up}, {"b", 0.5f * up}}}, // ":w)" closes the innermost round bracket only
        {"(a [b:0.5])", {{"a ", up}, {"b:0.5", 1}}},     // ":w" before "]" is text
        {"\\(a\\) \\[b\\]", {{"(a) [b]", 1}}},
        {"(a", {{"a", up}}},     // unclosed: runs to the end
        {"a) b]", {{"a) b]", 1}}}, // unopened closers are text
        {"time: 5", {{"time: 5", 1}}},
        {"(a:x)", {{"a:x", up}}},         // not a number: plain text inside the bracket
        {"(a:1.2.3)", {{"a:1.2.3", up}}}, // nor is this
        {"", {{"", 1}}},
    };
    // Past 64 levels brackets are plain text, so no prompt makes the
    // rescaling pass quadratic.
    const std::vector<WeightedText> deep = parse_emphasis(std::string(70, '(') + "a" + std::string(70, ')'));
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_EQ(deep[0].text, "((((((a");
    EXPECT_NEAR(deep[0].weight, std::pow(1.1, 64), 1e-2);
    EXPECT_EQ(deep[1].text, "))))))");
    for (const auto &c : cases) {
        const std::vector<WeightedText> got = parse_emphasis(c.prompt);
        ASSERT_EQ(got.size(), c.want.size()) << c.prompt;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].text, c.want[i].text) << c.prompt;
            EXPECT_FLOAT_EQ(got[i].weight, c.want[i].weight) << c.prompt;
        }
    }
}

TEST(ClipTokenizer, WindowsOf75TokensWithWeights) {
    const TokFixture f;
    const int32_t cat = f.word("ca t</w>"), dog = f.word("do g</w>"), pad = f.tok.end_id();
    std::string prompt;
    for (int i = 0; i < 100; i++) prompt += "cat ";
    prompt += "(dog:1.5)";
    const std::vector<TokenWindow> w = f.tok.windows(prompt, pad);
    ASSERT_EQ(w.size(), 2u);
    for (const auto &win : w) {
        ASSERT_EQ(win.ids.size(), (size_t)kClipWindow);
        ASSERT_EQ(win.weights.size(), (size_t)kClipWindow);
        EXPECT_EQ(win.ids[0], f.tok.start_id());
    }
    for (int i = 1; i <= 75; i++) EXPECT_EQ(w[0].ids[i], cat);
    EXPECT_EQ(w[0].ids[76], f.tok.end_id());
    for (int i = 1; i <= 25; i++) EXPECT_EQ(w[1].ids[i], cat);
    EXPECT_EQ(w[1].ids[26], dog);
    EXPECT_FLOAT_EQ(w[1].weights[26], 1.5f);
    EXPECT_FLOAT_EQ(w[1].weights[25], 1.0f);
    EXPECT_EQ(w[1].ids[27], f.tok.end_id());
    for (int i = 28; i < kClipWindow; i++) EXPECT_EQ(w[1].ids[i], pad);

    // An empty prompt is one window: start, end, then padding (0 for OpenCLIP).
    const std::vector<TokenWindow> e = f.tok.windows("", 0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ids[0], f.tok.start_id());
    EXPECT_EQ(e[0].ids[1], f.tok.end_id());
    EXPECT_EQ(e[0].ids[2], 0);
    // A huge prompt is cut to a bounded number of windows.
    std::string huge;
    for (int i = 0; i < 20000; i++) huge += "cat ";
    EXPECT_EQ(f.tok.windows(huge, pad).size(), 64u);
}

// The ggml encoder against the numpy reference (float64) on the same
// weights. f16 matrices make ggml round its activations to f16 before each
// product, so the two agree to 6e-3 at worst and 1e-3 on average (measured:
// 2e-3 and 3e-4; outputs are layer normed, of order 1). Swapping the two
// GELU forms moves them to 4e-2 and 7e-3.
namespace {

void check_against_numpy(const std::string &file, SdVersion version) {
    const TokFixture f;
    std::string err;
    auto ck = Checkpoint::open(file, err);
    ASSERT_TRUE(ck) << err;
    std::string missing;
    ASSERT_EQ(detect_sd_version(*ck, true, missing), version) << missing;
    ClipTextModel model;
    ASSERT_TRUE(model.load(*ck, version, cpu(), err)) << err;
    EXPECT_EQ(model.config().layers, 2);
    EXPECT_EQ(model.config().heads, 2);
    const std::vector<int32_t> ids = f.tok.windows("a (red:1.2) cat sitting on the grass, high quality", f.tok.end_id())[0].ids;
    std::string id_list;
    for (int32_t id : ids) {
        if (!id_list.empty()) id_list += ',';
        id_list += std::to_string(id);
    }

    std::vector<std::vector<float>> got;
    for (int skip : {1, 2}) {
        std::vector<float> out;
        ASSERT_TRUE(model.encode(ids, skip, out, err)) << err;
        ASSERT_EQ(out.size(), (size_t)77 * 128);
        obxtest::TempDir tmp;
        const std::string ref_file = tmp.file("ref.f32");
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {"clip", file, id_list, std::to_string(skip), ref_file}, ref_file));
        ASSERT_EQ(ref.size(), out.size());
        double worst = 0, sum = 0;
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_TRUE(std::isfinite(out[i])) << i;
            const double d = std::fabs((double)out[i] - ref[i]);
            worst = std::max(worst, d);
            sum += d;
        }
        EXPECT_LT(worst, 6e-3) << "clip_skip " << skip;
        EXPECT_LT(sum / out.size(), 1e-3) << "clip_skip " << skip;
        got.push_back(out);
    }
    // clip_skip changes the result; past the layer count it stops at one layer.
    double diff = 0;
    for (size_t i = 0; i < got[0].size(); i++) diff = std::max(diff, (double)std::fabs(got[0][i] - got[1][i]));
    EXPECT_GT(diff, 0.1);
    std::vector<float> clamped;
    ASSERT_TRUE(model.encode(ids, 9, clamped, err)) << err;
    EXPECT_EQ(clamped, got[1]);
    EXPECT_FALSE(model.encode(std::vector<int32_t>(78, 1), 1, clamped, err));
    EXPECT_FALSE(model.encode({1, 100000}, 1, clamped, err));
    EXPECT_NE(err.find("outside the vocabulary"), std::string::npos);
}

} // namespace

TEST(ClipText, MatchesTheNumpyReference) {
    for (const bool openclip : {false, true}) {
        SCOPED_TRACE(openclip ? "SD 2.x layout" : "SD 1.x layout");
        check_against_numpy(openclip ? sd().sd2 : sd().st, openclip ? SdVersion::sd2 : SdVersion::sd1);
    }
}


TEST(Conditioning, EmphasisKeepsTheMeanAndWindowsJoin) {
    // Two tokens of width 2, the second weighted 2: [1 2 | 3 4] has mean 2.5;
    // weighted [1 2 | 6 8] has mean 4.25, so all is scaled by 2.5 / 4.25.
    std::vector<float> h = {1, 2, 3, 4};
    apply_emphasis(h, {1.0f, 2.0f}, 2);
    const float k = 2.5f / 4.25f;
    const std::vector<float> want = {1 * k, 2 * k, 6 * k, 8 * k};
    for (size_t i = 0; i < h.size(); i++) EXPECT_FLOAT_EQ(h[i], want[i]);

    const TokFixture f;
    std::string err;
    auto ck = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(ck) << err;
    ClipTextModel model;
    ASSERT_TRUE(model.load(*ck, SdVersion::sd1, cpu(), err)) << err;
    std::string prompt;
    for (int i = 0; i < 80; i++) prompt += "dog ";
    std::vector<float> c;
    int n = 0;
    ASSERT_TRUE(encode_prompt(model, f.tok, SdVersion::sd1, prompt, -1, c, n, err)) << err;
    ASSERT_EQ(n, 2);
    ASSERT_EQ(c.size(), (size_t)2 * 77 * 128);
    // The second window is the encoding of its own tokens (5 dogs), and -1
    // means the last layer for SD 1.x.
    std::vector<float> second;
    ASSERT_TRUE(model.encode(f.tok.windows("dog dog dog dog dog", f.tok.end_id())[0].ids, 1, second, err)) << err;
    EXPECT_EQ(std::vector<float>(c.begin() + 77 * 128, c.end()), second);

    // Emphasis changes only the weighted token's share: the weighted
    // conditioning is the plain one, token 2 doubled, rescaled to the mean.
    std::vector<float> plain, weighted;
    ASSERT_TRUE(encode_prompt(model, f.tok, SdVersion::sd1, "red dog", 1, plain, n, err)) << err;
    ASSERT_TRUE(encode_prompt(model, f.tok, SdVersion::sd1, "red (dog:2)", 1, weighted, n, err)) << err;
    std::vector<float> weights(77, 1.0f);
    weights[2] = 2.0f;
    apply_emphasis(plain, weights, 128);
    EXPECT_EQ(plain, weighted);
    EXPECT_EQ(default_clip_skip(SdVersion::sd2), 2);
    EXPECT_EQ(clip_pad_id(SdVersion::sd2, f.tok), 0);
}

// The resnet block against numpy, with and without the 1x1 skip conv, on a
// non-square image so that a swapped axis shows. f16 kernels make ggml round
// its activations to f16 before each convolution, so the two agree to 5e-3
// at worst and 1e-3 on average (measured: 1e-3 and 2e-4).
TEST(UnetBlocks, ResBlockMatchesTheNumpyReference) {
    std::string err;
    auto ck = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(ck) << err;
    const int W = 8, H = 6, E = 128;
    const struct {
        const char *prefix;
        int in, out;
    } cases[] = {{"model.diffusion_model.input_blocks.1.0", 32, 32}, {"model.diffusion_model.output_blocks.2.0", 96, 32}};
    Uniform rnd;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        WeightSet ws(*ck, 16);
        const ResBlockW r = load_resblock(ws, c.prefix, c.in, c.out, E);
        ASSERT_TRUE(ws.upload(cpu(), err)) << err;
        std::vector<float> x((size_t)W * H * c.in), emb(E);
        for (float &v : x) v = 2.0f * rnd();
        for (float &v : emb) v = rnd();
        ggml_tensor *xin = nullptr, *ein = nullptr;
        std::vector<float> out;
        ASSERT_TRUE(run_graph(
            cpu(), 256,
            [&](ggml_context *g) {
                xin = ggml_new_tensor_4d(g, GGML_TYPE_F32, W, H, c.in, 1);
                ein = ggml_new_tensor_2d(g, GGML_TYPE_F32, E, 1);
                ggml_set_input(xin);
                ggml_set_input(ein);
                return resblock(g, xin, ein, r);
            },
            [&] {
                ggml_backend_tensor_set(xin, x.data(), 0, x.size() * sizeof(float));
                ggml_backend_tensor_set(ein, emb.data(), 0, emb.size() * sizeof(float));
            },
            out, err))
            << err;
        ASSERT_EQ(out.size(), (size_t)W * H * c.out);

        obxtest::TempDir tmp;
        write_image(tmp.file("x.f32"), x, c.in, H, W);
        obxtest::write_file(tmp.file("emb.f32"), std::string((const char *)emb.data(), emb.size() * sizeof(float)));
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {"resblock", sd().st, c.prefix, tmp.file("x.f32"),
                                                     tmp.file("emb.f32"), tmp.file("out.f32")},
                                                    tmp.file("out.f32")));
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5); // outputs of order 1 to 4
        EXPECT_LT(d.worst, 5e-3);
        EXPECT_LT(d.mean, 1e-3);
    }
}

// The spatial transformer against numpy: SD 1.x's (1x1 conv projections,
// 8 heads) and SD 2.x's (linear projections; 2 heads here, as the fixture's
// 32 channels are too few for SD 2.x's 64-wide heads), cross-attending to
// 77 tokens of conditioning. Bounds as for the resnet block (measured: 2e-3
// and 4e-4; swapping the GEGLU halves gives 2.6 and 0.57).
TEST(UnetBlocks, SpatialTransformerMatchesTheNumpyReference) {
    const int W = 4, H = 3, C = 32, T = 77, D = 128;
    const struct {
        std::string file;
        bool linear;
        int heads;
    } cases[] = {{sd().st, false, 8}, {sd().sd2, true, 2}};
    const std::string prefix = "model.diffusion_model.input_blocks.1.1";
    Uniform rnd;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.linear ? "linear projections" : "conv projections");
        std::string err;
        auto ck = Checkpoint::open(c.file, err);
        ASSERT_TRUE(ck) << err;
        WeightSet ws(*ck, 32);
        const TransformerW t = load_transformer(ws, prefix, C, D, c.linear, c.heads);
        ASSERT_TRUE(ws.upload(cpu(), err)) << err;
        std::vector<float> x((size_t)W * H * C), ctx((size_t)T * D);
        for (float &v : x) v = 2.0f * rnd();
        for (float &v : ctx) v = rnd();
        ggml_tensor *xin = nullptr, *cin = nullptr;
        std::vector<float> out;
        ASSERT_TRUE(run_graph(
            cpu(), 512,
            [&](ggml_context *g) {
                xin = ggml_new_tensor_4d(g, GGML_TYPE_F32, W, H, C, 1);
                cin = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, T);
                ggml_set_input(xin);
                ggml_set_input(cin);
                return spatial_transformer(g, xin, cin, t);
            },
            [&] {
                ggml_backend_tensor_set(xin, x.data(), 0, x.size() * sizeof(float));
                ggml_backend_tensor_set(cin, ctx.data(), 0, ctx.size() * sizeof(float));
            },
            out, err))
            << err;
        obxtest::TempDir tmp;
        write_image(tmp.file("x.f32"), x, C, H, W);
        write_context(tmp.file("ctx.f32"), ctx, T, D);
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {"transformer", c.file, prefix, std::to_string(c.heads),
                                                     tmp.file("x.f32"), tmp.file("ctx.f32"), tmp.file("out.f32")},
                                                    tmp.file("out.f32")));
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 5e-3);
        EXPECT_LT(d.mean, 1e-3);
    }
}

// Down- and up-sampling and the timestep embedding against numpy. Bounds as
// for the resnet block; an odd-sized input shows how the stride-2 conv
// rounds (up, as PyTorch's does with padding 1).
TEST(UnetBlocks, SamplingAndTimestepMatchTheNumpyReference) {
    std::string err;
    auto ck = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(ck) << err;
    const std::string u = "model.diffusion_model.";
    WeightSet ws(*ck, 16);
    const ConvW dw = load_conv(ws, u + "input_blocks.2.0.op", 32, 32, 3);
    const ConvW uw = load_conv(ws, u + "output_blocks.1.1.conv", 64, 64, 3);
    const TimeEmbedW tw = load_time_embed(ws, u + "time_embed", 32, 128);
    ASSERT_TRUE(ws.upload(cpu(), err)) << err;
    Uniform rnd;
    const struct {
        const char *mode, *prefix;
        int w, h, c, out_w, out_h, out_c;
    } cases[] = {{"down", "input_blocks.2.0.op", 7, 6, 32, 4, 3, 32}, {"up", "output_blocks.1.1.conv", 3, 2, 64, 6, 4, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<float> x((size_t)c.w * c.h * c.c), out;
        for (float &v : x) v = 2.0f * rnd();
        ggml_tensor *xin = nullptr;
        ASSERT_TRUE(run_graph(
            cpu(), 64,
            [&](ggml_context *g) {
                xin = ggml_new_tensor_4d(g, GGML_TYPE_F32, c.w, c.h, c.c, 1);
                ggml_set_input(xin);
                return std::string(c.mode) == "down" ? downsample(g, xin, dw) : upsample(g, xin, uw);
            },
            [&] { ggml_backend_tensor_set(xin, x.data(), 0, x.size() * sizeof(float)); }, out, err))
            << err;
        ASSERT_EQ(out.size(), (size_t)c.out_w * c.out_h * c.out_c);
        obxtest::TempDir tmp;
        write_image(tmp.file("x.f32"), x, c.c, c.h, c.w);
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {c.mode, sd().st, u + c.prefix, tmp.file("x.f32"), tmp.file("o.f32")},
                                                    tmp.file("o.f32")));
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 5e-3);
        EXPECT_LT(d.mean, 1e-3);
    }
    // A late step (981 of 1000), where the sinusoids of all periods differ.
    const float step = 981.0f;
    ggml_tensor *tin = nullptr;
    std::vector<float> out, ref;
    ASSERT_TRUE(run_graph(
        cpu(), 64,
        [&](ggml_context *g) {
            tin = ggml_new_tensor_1d(g, GGML_TYPE_F32, 1);
            ggml_set_input(tin);
            return time_embedding(g, tin, tw);
        },
        [&] { ggml_backend_tensor_set(tin, &step, 0, sizeof step); }, out, err))
        << err;
    obxtest::TempDir tmp;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {"temb", sd().st, u + "time_embed", "981", tmp.file("t.f32")}, tmp.file("t.f32")));
    ASSERT_EQ(out.size(), (size_t)128);
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 5e-3);
    EXPECT_LT(d.mean, 1e-3);
}

// The whole SD 1.x UNet of the fixture (two levels, attention on the first
// and in the middle, skips concatenated) against numpy on an 8x8 latent,
// 77 tokens of conditioning and timestep 500.
TEST(Unet, MatchesTheNumpyReference) {
    std::string err;
    auto ck = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(ck) << err;
    Unet unet;
    ASSERT_TRUE(unet.load(*ck, SdVersion::sd1, cpu(), err)) << err;
    EXPECT_EQ(unet.levels(), 2);
    ASSERT_EQ(unet.context_dim(), 128);
    const int W = 8, H = 8, T = 77, D = 128;
    Uniform rnd;
    std::vector<float> x((size_t)W * H * 4), ctx((size_t)T * D), out;
    for (float &v : x) v = 2.0f * rnd();
    for (float &v : ctx) v = rnd();
    ASSERT_TRUE(unet.eval(x, W, H, 500.0f, ctx, T, out, err)) << err;
    ASSERT_EQ(out.size(), x.size());
    obxtest::TempDir tmp;
    write_image(tmp.file("x.f32"), x, 4, H, W);
    write_context(tmp.file("ctx.f32"), ctx, T, D);
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_reference.py", {"unet", sd().st, "8", tmp.file("x.f32"), "500", tmp.file("ctx.f32"),
                                                 tmp.file("o.f32")},
                                                tmp.file("o.f32")));
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 6e-3); // measured: 2e-3
    EXPECT_LT(d.mean, 1e-3);  // measured: 4e-4
    // A latent the down-sampling cannot halve is refused, not run.
    EXPECT_FALSE(unet.eval(std::vector<float>(7 * 8 * 4), 7, 8, 500.0f, ctx, T, out, err));
}
