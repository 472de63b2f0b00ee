// SD 3.x's and Flux's text side: the T5 encoder against the numpy
// reference sd_flow_text_reference.py (and its llama.cpp GGUF form against
// the Hugging Face one), the T5 tokenizer on the fixture's SentencePiece
// model (and the same vocabulary inside the GGUF), CLIP-L and CLIP-G from
// their own files or from a checkpoint, the messages of a load that finds
// an encoder or the tokenizer nowhere, and the SD3 and Flux conditioning
// against the reference.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "image/clip_merges.h"
#include "image/conditioning.h"
#include "image/encoder_files.h"
#include "sd_fixture.h"

namespace {

// The tiny T5's pieces (tools/tinymodel/tiny_sd.cpp): <pad>, </s>, <unk>,
// the space, a to z, then one piece per word.
constexpr int32_t kSpace = 3, kA = 30, kPhoto = 31, kOf = 32, kCat = 34, kRed = 36, kCa = 44, kTs = 45;
constexpr int32_t kLetterS = 4 + ('s' - 'a');

std::string join_ids(const std::vector<int32_t> &ids) {
    std::string s;
    for (int32_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
    return s;
}

// The encoders of the fixture files and both tokenizers, loaded once.
struct FlowText {
    std::unique_ptr<Checkpoint> dummy; // the "checkpoint" the encoders are not in: the SD 1.x fixture
    ClipTextModel l, g;
    T5Encoder t5;
    T5Tokenizer t5_tok;
    ClipTokenizer clip_tok;
    EncoderFile lf, gf, tf;
    FlowText() {
        std::string err;
        std::vector<std::string> merges;
        if (!(dummy = Checkpoint::open(sd().st, err)) ||
            !load_clip_encoder(TextEncoderKind::clip_l, *dummy, sd().clip_l, cpu(), l, lf, err) ||
            !load_clip_encoder(TextEncoderKind::clip_g, *dummy, sd().clip_g, cpu(), g, gf, err) ||
            !load_t5_encoder(*dummy, sd().t5, cpu(), t5, t5_tok, tf, err) ||
            !read_merges_file(sd().merges, merges, err) || !clip_tok.init(merges, l.config().vocab, err))
            throw std::runtime_error("the flow text fixture: " + err);
    }
    FlowTextEncoders encoders(bool with_g) {
        return {&l, with_g ? &g : nullptr, &clip_tok, &t5, &t5_tok};
    }
};

FlowText &ft() {
    static FlowText f;
    return f;
}

// Relative bounds as the other text encoder checks state them: f16
// matrices round activations to f16 before each product, and the fused
// attention holds T5's position bias in f16. Measured: T5 states 4.9e-4 at
// worst, 1e-4 on average; CLIP states and pooled vectors 5.8e-4 and 1.7e-4;
// the SD3 and Flux conditioning 4.8e-4 and 1e-4 (of the largest magnitude,
// about 4).
void expect_close(const std::vector<float> &out, const std::vector<float> &ref, double worst, double mean,
                  const char *what) {
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5) << what;
    EXPECT_LT(d.worst / d.scale, worst) << what;
    EXPECT_LT(d.mean / d.scale, mean) << what;
}

std::string windows_file(const obxtest::TempDir &tmp, const std::vector<TokenWindow> &windows) {
    std::string raw(4, '\0');
    const int32_t n = (int32_t)windows.size();
    memcpy(raw.data(), &n, 4);
    for (const TokenWindow &w : windows) {
        raw.append((const char *)w.ids.data(), w.ids.size() * 4);
        raw.append((const char *)w.weights.data(), w.weights.size() * 4);
    }
    obxtest::write_file(tmp.file("win.bin"), raw);
    return tmp.file("win.bin");
}

std::string sequences_file(const obxtest::TempDir &tmp, const std::vector<T5Tokens> &seqs) {
    std::string raw(8, '\0');
    const int32_t head[2] = {(int32_t)seqs.size(), (int32_t)seqs[0].ids.size()};
    memcpy(raw.data(), head, 8);
    for (const T5Tokens &s : seqs) {
        raw.append((const char *)s.ids.data(), s.ids.size() * 4);
        raw.append((const char *)s.weights.data(), s.weights.size() * 4);
    }
    obxtest::write_file(tmp.file("seq.bin"), raw);
    return tmp.file("seq.bin");
}

} // namespace

// T5's relative position buckets at hand-checked distances: exact up to 7
// positions either way (keys after the query in the upper half),
// logarithmic beyond, the last bucket from 128 on.
TEST(FlowText, T5PositionBuckets) {
    const std::pair<int, int> cases[] = {{0, 0},   {-1, 1},   {1, 17},   {-7, 7},   {7, 23},    {-8, 8},
                                         {12, 25}, {-12, 9},  {-16, 10}, {32, 28},  {-127, 15}, {-128, 15},
                                         {200, 31}, {-5000, 15}};
    for (const auto &[rel, bucket] : cases) EXPECT_EQ(t5_position_bucket(rel), bucket) << "distance " << rel;
}

// The encoder on 150 ids (so that keys lie past the 128 positions of the
// last bucket) and on 3 against numpy; the llama.cpp GGUF form of the same
// weights gives the same states.
TEST(FlowText, T5EncoderMatchesTheNumpyReference) {
    FlowText &f = ft();
    const T5Config &c = f.t5.config();
    EXPECT_EQ(c.width, 384);
    EXPECT_EQ(c.heads, 6);
    EXPECT_EQ(c.head_dim, 64);
    EXPECT_EQ(c.ff, 512);
    EXPECT_EQ(c.layers, 2);
    EXPECT_EQ(c.vocab, 64);
    std::string err;
    auto gg = Checkpoint::open(sd().t5_gguf, err);
    ASSERT_TRUE(gg) << err;
    T5Encoder from_gguf;
    ASSERT_TRUE(from_gguf.load(*gg, "", cpu(), err)) << err;
    for (size_t n : {150u, 3u}) {
        SCOPED_TRACE(std::to_string(n) + " tokens");
        std::vector<int32_t> ids(n);
        for (size_t i = 0; i < n; i++) ids[i] = (int32_t)((i * 37 + 5) % 64);
        std::vector<float> out, out_gguf;
        ASSERT_TRUE(f.t5.encode(ids, out, err)) << err;
        ASSERT_EQ(out.size(), n * 384);
        obxtest::TempDir tmp;
        const std::vector<float> ref =
            run_numpy("sd_flow_text_reference.py", {"t5", sd().t5, "", join_ids(ids), tmp.file("o.f32")}, tmp.file("o.f32"));
        expect_close(out, ref, 2e-3, 5e-4, "T5 states");
        ASSERT_TRUE(from_gguf.encode(ids, out_gguf, err)) << err;
        EXPECT_EQ(out_gguf, out);
    }
    // Ids outside the vocabulary and empty input are refused.
    std::vector<float> out;
    EXPECT_FALSE(f.t5.encode({1, 64}, out, err));
    EXPECT_NE(err.find("outside the T5 vocabulary"), std::string::npos) << err;
    EXPECT_FALSE(f.t5.encode({}, out, err));
}

// The unigram tokenizer picks the best-scoring segmentation, not the
// longest match; spaces collapse; an unknown character is <unk>; the GGUF's
// vocabulary (llama.cpp's tokenizer) gives the same ids as the
// SentencePiece model file; sequences end in </s>, pad with <pad>, carry the
// emphasis weights and split long prompts.
TEST(FlowText, T5TokenizerFromTheModelFileAndFromTheGguf) {
    FlowText &f = ft();
    T5Tokenizer from_gguf;
    std::string err;
    ASSERT_TRUE(from_gguf.load(sd().t5_gguf, err)) << err;
    EXPECT_EQ(f.t5_tok.vocab_size(), 46);
    EXPECT_EQ(from_gguf.vocab_size(), 46);
    const struct {
        const char *text;
        std::vector<int32_t> ids;
    } cases[] = {
        {"a cat", {kA, kCat}},
        {"cats", {kCa, kTs}},
        {"  a   photo of  ", {kA, kPhoto, kOf}},
        {"cat s", {kCat, kSpace, kLetterS}},
        {"a Cat", {kA, kSpace, 2, 4 + ('a' - 'a'), 4 + ('t' - 'a')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(f.t5_tok.encode(c.text), c.ids);
        EXPECT_EQ(from_gguf.encode(c.text), c.ids);
    }
    EXPECT_EQ(f.t5_tok.end_id(), 1);
    EXPECT_EQ(f.t5_tok.pad_id(), 0);
    EXPECT_EQ(from_gguf.end_id(), 1);

    const std::vector<T5Tokens> one = f.t5_tok.sequences("a (red:1.5) cat", 8, 4);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ids, (std::vector<int32_t>{kA, kRed, kCat, 1, 0, 0, 0, 0}));
    EXPECT_EQ(one[0].weights, (std::vector<float>{1, 1.5f, 1, 1, 1, 1, 1, 1}));
    // Ten tokens in sequences of four and the end token: three, or the two asked for at most.
    const std::string ten = "a cat a cat a cat a cat a cat";
    EXPECT_EQ(f.t5_tok.sequences(ten, 5, 8).size(), 3u);
    const std::vector<T5Tokens> two = f.t5_tok.sequences(ten, 5, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].ids, (std::vector<int32_t>{kA, kCat, kA, kCat, 1}));
    const std::vector<T5Tokens> empty = f.t5_tok.sequences("", 4, 2);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].ids, (std::vector<int32_t>{1, 0, 0, 0}));
}

// A T5 file without a vocabulary and no SentencePiece model beside it fails
// the load naming both files looked for; tokenizer.model is read as well as
// spiece.model; a damaged model file says so.
TEST(FlowText, T5TokenizerMissingOrUnreadable) {
    obxtest::TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directories(tmp.file("a"));
    fs::create_directories(tmp.file("b"));
    fs::copy_file(sd().t5, tmp.file("a/t5.safetensors"));
    fs::copy_file(sd().t5, tmp.file("b/t5.safetensors"));
    fs::copy_file(fs::path(sd().t5).parent_path() / "spiece.model", tmp.file("b/tokenizer.model"));

    std::string err;
    std::unique_ptr<Checkpoint> model = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(model) << err;
    T5Encoder t5;
    T5Tokenizer tok;
    EncoderFile opened;
    EXPECT_FALSE(load_t5_encoder(*model, tmp.file("a/t5.safetensors"), cpu(), t5, tok, opened, err));
    for (const std::string &want : {tmp.file("a/spiece.model"), tmp.file("a/tokenizer.model"), std::string("no T5 tokenizer")})
        EXPECT_NE(err.find(want), std::string::npos) << err;

    ASSERT_TRUE(load_t5_encoder(*model, tmp.file("b/t5.safetensors"), cpu(), t5, tok, opened, err)) << err;
    EXPECT_EQ(tok.encode("cats"), (std::vector<int32_t>{kCa, kTs}));

    obxtest::write_file(tmp.file("a/spiece.model"), "not a model");
    EXPECT_FALSE(tok.load(tmp.file("a/t5.safetensors"), err));
    EXPECT_NE(err.find("cannot read the SentencePiece model " + tmp.file("a/spiece.model")), std::string::npos) << err;
}

// CLIP-L and CLIP-G from their files (the Hugging Face layout: quick GELU
// for L, GELU for G, the projection a linear layer) against numpy at
// clip_skip 2, hidden states and pooled vector.
TEST(FlowText, ClipFilesMatchTheNumpyReference) {
    FlowText &f = ft();
    EXPECT_TRUE(f.l.config().quick_gelu);
    EXPECT_FALSE(f.g.config().quick_gelu);
    EXPECT_EQ(f.l.config().proj, 128);
    EXPECT_EQ(f.g.config().proj, 192);
    const std::vector<int32_t> ids = f.clip_tok.windows("a red cat sitting on the grass", f.clip_tok.end_id())[0].ids;
    for (const auto &[model, file, bigg] : {std::tuple{&f.l, sd().clip_l, false}, std::tuple{&f.g, sd().clip_g, true}}) {
        SCOPED_TRACE(file);
        std::vector<float> hidden, pooled;
        std::string err;
        ASSERT_TRUE(model->encode_sdxl(ids, 2, hidden, &pooled, err)) << err;
        obxtest::TempDir tmp;
        std::vector<float> ref = run_numpy("sd_flow_text_reference.py",
                                           {"clip", file, bigg ? "1" : "0", join_ids(ids), "2", tmp.file("o.f32")},
                                           tmp.file("o.f32"));
        ASSERT_EQ(ref.size(), hidden.size() + pooled.size());
        const std::vector<float> ref_pooled(ref.begin() + hidden.size(), ref.end());
        ref.resize(hidden.size());
        expect_close(hidden, ref, 2e-3, 5e-4, "hidden states");
        expect_close(pooled, ref_pooled, 2e-3, 5e-4, "pooled");
    }
}

// The encoders inside a checkpoint (SD3's names) load as from their files
// and give the same results; a file named by a setting wins over the
// checkpoint. An encoder found nowhere, a file that holds none, and a file
// that cannot be opened each fail naming the setting and the file.
TEST(FlowText, EncodersFromTheCheckpointAndWhatIsMissing) {
    FlowText &f = ft();
    obxtest::TempDir tmp;
    const std::string sd3 = combined_safetensors(tmp.file("sd3.safetensors"),
                                                 {{sd().clip_l, "text_encoders.clip_l.transformer."},
                                                  {sd().clip_g, "text_encoders.clip_g.transformer."},
                                                  {sd().t5, "text_encoders.t5xxl.transformer."}});
    // The checkpoint's T5 reads the tokenizer beside the checkpoint.
    std::filesystem::copy_file(std::filesystem::path(sd().t5).parent_path() / "spiece.model", tmp.file("spiece.model"));
    std::string err;
    auto ck = Checkpoint::open(sd3, err);
    ASSERT_TRUE(ck) << err;
    ClipTextModel l, g;
    T5Encoder t5;
    T5Tokenizer tok;
    EncoderFile lf, gf, tf;
    ASSERT_TRUE(load_clip_encoder(TextEncoderKind::clip_l, *ck, "", cpu(), l, lf, err)) << err;
    ASSERT_TRUE(load_clip_encoder(TextEncoderKind::clip_g, *ck, "", cpu(), g, gf, err)) << err;
    ASSERT_TRUE(load_t5_encoder(*ck, "", cpu(), t5, tok, tf, err)) << err;
    EXPECT_FALSE(lf.file || gf.file || tf.file);
    const std::vector<int32_t> ids = f.clip_tok.windows("a dog", 0)[0].ids;
    for (const auto &[a, b] : {std::pair{&l, &f.l}, std::pair{&g, &f.g}}) {
        std::vector<float> ha, pa, hb, pb;
        ASSERT_TRUE(a->encode_sdxl(ids, 1, ha, &pa, err)) << err;
        ASSERT_TRUE(b->encode_sdxl(ids, 1, hb, &pb, err)) << err;
        EXPECT_EQ(ha, hb);
        EXPECT_EQ(pa, pb);
    }
    std::vector<float> ta, tb;
    ASSERT_TRUE(t5.encode({kA, kCat, 1}, ta, err)) << err;
    ASSERT_TRUE(f.t5.encode({kA, kCat, 1}, tb, err)) << err;
    EXPECT_EQ(ta, tb);
    // A file beside the checkpoint's copy: the file is used.
    ClipTextModel from_file;
    EncoderFile opened;
    ASSERT_TRUE(load_clip_encoder(TextEncoderKind::clip_l, *ck, sd().clip_g, cpu(), from_file, opened, err)) << err;
    EXPECT_TRUE(opened.file);
    EXPECT_EQ(from_file.config().width, 192);

    const struct {
        TextEncoderKind kind;
        std::string file;
        std::vector<std::string> want;
    } cases[] = {
        {TextEncoderKind::clip_l, "", {"CLIP-L", "sdclipl", sd().st, "text_encoders.clip_l.*"}},
        {TextEncoderKind::clip_g, "", {"CLIP-G", "sdclipg", sd().st}},
        {TextEncoderKind::t5xxl, "", {"T5-XXL", "sdt5xxl", sd().st, "text_encoders.t5xxl.*"}},
        {TextEncoderKind::clip_g, sd().t5, {"CLIP-G file (sdclipg)", sd().t5, "holds no CLIP-G"}},
        {TextEncoderKind::t5xxl, sd().clip_l, {"T5-XXL file (sdt5xxl)", sd().clip_l, "holds no T5-XXL"}},
        {TextEncoderKind::clip_l, tmp.file("none.safetensors"), {"CLIP-L file (sdclipl)", "cannot open " + tmp.file("none.safetensors")}},
    };
    auto sd1 = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(sd1) << err;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want[0] + " " + c.file);
        ClipTextModel m;
        EncoderFile o;
        err.clear();
        const bool ok = c.kind == TextEncoderKind::t5xxl ? load_t5_encoder(*sd1, c.file, cpu(), t5, tok, o, err)
                                                         : load_clip_encoder(c.kind, *sd1, c.file, cpu(), m, o, err);
        EXPECT_FALSE(ok);
        for (const std::string &w : c.want) EXPECT_NE(err.find(w), std::string::npos) << err;
    }
}

// SD3's conditioning: two CLIP windows with emphasis beside each other and
// zero-padded to T5's width, then two T5 sequences, against numpy; the
// pooled vector is CLIP-L's then CLIP-G's. Flux's: one T5 sequence of the
// asked length and CLIP-L's unprojected pooled vector.
TEST(FlowText, Sd3AndFluxConditioningMatchTheNumpyReference) {
    FlowText &f = ft();
    std::string prompt = "a (red:1.3) cat ";
    for (int i = 0; i < 80; i++) prompt += "dog ";
    prompt += "[blue] grass";
    const std::vector<TokenWindow> windows = f.clip_tok.windows(prompt, f.clip_tok.end_id());
    ASSERT_EQ(windows.size(), 2u);
    const std::vector<T5Tokens> seqs = f.t5_tok.sequences(prompt, kSd3T5Tokens, 64);
    ASSERT_EQ(seqs.size(), 2u);

    std::vector<float> context, pooled;
    int tokens = 0;
    std::string err;
    ASSERT_TRUE(encode_prompt_sd3(f.encoders(true), prompt, -1, context, tokens, pooled, err)) << err;
    EXPECT_EQ(tokens, 4 * 77);
    ASSERT_EQ(context.size(), (size_t)tokens * 384);
    ASSERT_EQ(pooled.size(), 128u + 192u);
    obxtest::TempDir tmp;
    std::vector<float> ref = run_numpy("sd_flow_text_reference.py",
                                       {"sd3", sd().clip_l, sd().clip_g, sd().t5, windows_file(tmp, windows),
                                        sequences_file(tmp, seqs), "2", tmp.file("o.f32")},
                                       tmp.file("o.f32"));
    ASSERT_EQ(ref.size(), context.size() + pooled.size());
    std::vector<float> ref_pooled(ref.begin() + context.size(), ref.end());
    ref.resize(context.size());
    expect_close(context, ref, 2e-3, 5e-4, "SD3 context");
    expect_close(pooled, ref_pooled, 2e-3, 5e-4, "SD3 pooled");

    const std::vector<T5Tokens> flux_seq = f.t5_tok.sequences(prompt, 96, 1);
    ASSERT_TRUE(encode_prompt_flux(f.encoders(false), prompt, 96, context, tokens, pooled, err)) << err;
    EXPECT_EQ(tokens, 96);
    ASSERT_EQ(context.size(), 96u * 384);
    ASSERT_EQ(pooled.size(), 128u);
    ref = run_numpy("sd_flow_text_reference.py",
                    {"flux", sd().clip_l, sd().t5, windows_file(tmp, windows), sequences_file(tmp, flux_seq),
                     tmp.file("o.f32")},
                    tmp.file("o.f32"));
    ASSERT_EQ(ref.size(), context.size() + pooled.size());
    ref_pooled.assign(ref.begin() + context.size(), ref.end());
    ref.resize(context.size());
    expect_close(context, ref, 2e-3, 5e-4, "Flux context");
    expect_close(pooled, ref_pooled, 2e-3, 5e-4, "Flux pooled");
}
