// The diffusion transformers on the tiny --sd3 and --flux checkpoints:
// each joint block of the MMDiT and each double and single block of Flux
// (rotary positions included), then both whole models, against the numpy
// references (sd_dit_reference.py); guidance as one batch; the GGUF forms
// with q8_0 matrices against the safetensors ones; the family detection;
// and the latent sizes the models refuse.
#include <gtest/gtest.h>

#include "image/flux_dit.h"
#include "image/mmdit.h"
#include "image/sd_checkpoint.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

struct DitFiles {
    obxtest::TempDir dir;
    std::string sd3, sd3_gguf, flux, flux_gguf;
    DitFiles() {
        sd3 = dir.file("tiny-sd3.safetensors");
        sd3_gguf = dir.file("tiny-sd3.gguf");
        flux = dir.file("tiny-flux.safetensors");
        flux_gguf = dir.file("tiny-flux.gguf");
        const std::string tool = obxtest::bin_dir() + "/obx-tinymodel";
        for (const auto &[file, flag] : {std::pair{sd3, "--sd3"}, {sd3_gguf, "--sd3"}, {flux, "--flux"},
                                         {flux_gguf, "--flux"}}) {
            const obxtest::RunResult r = obxtest::run({tool, file, flag}, "", 120);
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
};
const DitFiles &files() {
    static DitFiles f;
    return f;
}

std::string floats(const std::vector<float> &v) { return std::string((const char *)v.data(), v.size() * sizeof(float)); }

std::unique_ptr<Checkpoint> open(const std::string &file) {
    std::string err;
    auto ck = Checkpoint::open(file, err);
    EXPECT_TRUE(ck) << err;
    return ck;
}

std::unique_ptr<Mmdit> load_mmdit(const std::string &file) {
    auto ck = open(file);
    auto m = std::make_unique<Mmdit>();
    std::string err;
    if (ck) {
        EXPECT_TRUE(m->load(*ck, cpu(), err)) << err;
    }
    return m;
}

std::unique_ptr<FluxDit> load_flux(const std::string &file) {
    auto ck = open(file);
    auto m = std::make_unique<FluxDit>();
    std::string err;
    if (ck) {
        EXPECT_TRUE(m->load(*ck, cpu(), err)) << err;
    }
    return m;
}

// Runs a block's graph: inputs of the given widths and token counts ([w,
// n]) filled with the given values, `build` making the output.
std::vector<float> run_block(const std::vector<std::pair<std::vector<int64_t>, const std::vector<float> *>> &inputs,
                             const std::function<ggml_tensor *(ggml_context *, const std::vector<ggml_tensor *> &)> &build) {
    std::vector<ggml_tensor *> in(inputs.size());
    std::vector<float> out;
    std::string err;
    EXPECT_TRUE(run_graph(
        cpu(), 8192,
        [&](ggml_context *c) {
            for (size_t i = 0; i < inputs.size(); i++) {
                in[i] = ggml_new_tensor_2d(c, GGML_TYPE_F32, inputs[i].first[0], inputs[i].first[1]);
                ggml_set_input(in[i]);
            }
            return build(c, in);
        },
        [&] {
            for (size_t i = 0; i < inputs.size(); i++)
                ggml_backend_tensor_set(in[i], inputs[i].second->data(), 0, inputs[i].second->size() * sizeof(float));
        },
        out, err))
        << err;
    return out;
}

} // namespace

// The tiny MMDiT's three joint blocks, each in its own form: q/k norms and
// the second image attention (MMDiT-X), plain, and the last with its text
// side pre-only (only the image states come out). 5 text and 6 image
// tokens of random states under a random vector. f16 weights round the
// activations before each product and GELU's tanh comes from a table:
// measured worst 2.9e-3, mean 3.6e-4 on outputs up to 5.4. Leaving out the
// q/k norms gives 3.1 (block 0) and 1.6 (block 2), leaving out attn2 3.5.
TEST(Mmdit, JointBlocksMatchTheNumpyReference) {
    auto m = load_mmdit(files().sd3);
    ASSERT_EQ(m->depth(), 3);
    ASSERT_EQ(m->width(), 192);
    const int W = m->width(), T = 5, N = 6;
    EXPECT_TRUE(m->block(0).x.attn2 && m->block(0).x.ln_q && !m->block(1).x.ln_q && m->block(2).context.pre_only());
    for (int i = 0; i < m->depth(); i++) {
        SCOPED_TRACE("block " + std::to_string(i));
        Uniform rnd{(uint64_t)(77 + i)};
        const std::vector<float> ctx = uniform((size_t)W * T, rnd), x = uniform((size_t)W * N, rnd),
                                 vec = uniform(W, rnd, 2.0f);
        const std::vector<float> out = run_block({{{W, T}, &ctx}, {{W, N}, &x}, {{W, 1}, &vec}},
                                                 [&](ggml_context *c, const std::vector<ggml_tensor *> &in) {
                                                     ggml_tensor *context = in[0], *h = in[1];
                                                     joint_block(c, m->block(i), m->heads(), ggml_silu(c, in[2]),
                                                                 context, h);
                                                     return context ? ggml_concat(c, h, context, 1) : h;
                                                 });
        obxtest::TempDir tmp;
        write_context(tmp.file("c.f32"), ctx, T, W);
        write_context(tmp.file("x.f32"), x, N, W);
        obxtest::write_file(tmp.file("v.f32"), floats(vec));
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_dit_reference.py",
                                                {"mmdit-block", files().sd3, std::to_string(i), tmp.file("c.f32"),
                                                 tmp.file("x.f32"), tmp.file("v.f32"), tmp.file("o.f32")},
                                                tmp.file("o.f32")));
        EXPECT_EQ(ref.size(), (size_t)W * (i == 2 ? N : N + T));
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 1e-2);
        EXPECT_LT(d.mean, 1e-3);
    }
}

// The whole MMDiT on a non-square 6x4 latent (a 3x2 patch crop off the
// centre of the 8x8 position table), 7 tokens, at sigma 0.7: patch
// embedding, positions, the timestep and pooled vector, the blocks, the
// final layer and the unpatching against numpy. Measured worst 1.4e-3,
// mean 3.4e-4 on outputs up to 4.5; the position crop taken from the
// corner gives 2.6, timestep 700 sigma instead of 1000 sigma 1.6, no attn2
// 0.58, no q/k norms 0.18.
TEST(Mmdit, WholeModelMatchesTheNumpyReference) {
    auto m = load_mmdit(files().sd3);
    const int w = 6, h = 4, T = 7;
    Uniform rnd{4242};
    const std::vector<float> x = uniform((size_t)w * h * 16, rnd, 1.5f), ctx = uniform((size_t)T * m->context_dim(), rnd),
                             y = uniform(m->adm_dim(), rnd);
    std::vector<float> out;
    std::string err;
    ASSERT_TRUE(m->eval(x, w, h, 0.7f, {ctx, T, y}, out, err)) << err;
    obxtest::TempDir tmp;
    write_image(tmp.file("x.f32"), x, 16, h, w);
    write_context(tmp.file("c.f32"), ctx, T, m->context_dim());
    obxtest::write_file(tmp.file("y.f32"), floats(y));
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_dit_reference.py",
                                            {"mmdit", files().sd3, tmp.file("x.f32"), "0.7", tmp.file("c.f32"),
                                             tmp.file("y.f32"), tmp.file("o.f32")},
                                            tmp.file("o.f32")));
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 1e-2);
    EXPECT_LT(d.mean, 2e-3);
}

// Guidance combines uncond + cfg (cond - uncond): one batch of two when
// the token counts agree, two evaluations when they do not; both equal the
// single evaluations combined. Measured: 2.8e-3 for the batch (its
// products summed in another order, then scaled by cfg 4.5), 0 for two
// evaluations; mixing the batch entries' conditionings would be off by
// about the difference of the two conditionings' velocities (1.5 here).
TEST(Mmdit, GuidanceEqualsTheSingleEvaluationsCombined) {
    auto m = load_mmdit(files().sd3);
    const int w = 4, h = 4;
    Uniform rnd{99};
    const std::vector<float> x = uniform((size_t)w * h * 16, rnd), y1 = uniform(m->adm_dim(), rnd),
                             y2 = uniform(m->adm_dim(), rnd);
    for (const int t2 : {3, 5}) {
        SCOPED_TRACE("uncond tokens " + std::to_string(t2));
        const std::vector<float> c1 = uniform((size_t)3 * m->context_dim(), rnd),
                                 c2 = uniform((size_t)t2 * m->context_dim(), rnd);
        std::vector<float> a, b, g;
        std::string err;
        ASSERT_TRUE(m->eval(x, w, h, 0.5f, {c1, 3, y1}, a, err)) << err;
        ASSERT_TRUE(m->eval(x, w, h, 0.5f, {c2, t2, y2}, b, err)) << err;
        ASSERT_TRUE(m->eval_guided(x, w, h, 0.5f, {c1, 3, y1}, {c2, t2, y2}, 4.5f, g, err)) << err;
        ASSERT_EQ(g.size(), a.size());
        double worst = 0, diff = 0;
        for (size_t i = 0; i < g.size(); i++) {
            worst = std::max(worst, (double)std::fabs(g[i] - (b[i] + 4.5f * (a[i] - b[i]))));
            diff = std::max(diff, (double)std::fabs(a[i] - b[i]));
        }
        EXPECT_LT(worst, 6e-3);
        EXPECT_GT(diff, 0.05); // the two conditionings do differ
    }
}

// Flux's blocks on 4 text tokens and a 3x2 patch grid (rows and columns
// turn the image tokens' queries and keys differently): each double block
// (image then text states out) and each single block against numpy.
// Measured worst 2.3e-3, mean 3.2e-4 on outputs up to 4.5; the rotation's
// pairs taken as halves instead of neighbours gives 0.14 to 0.8, the
// grid's row and column swapped 0.24 to 0.88.
TEST(FluxDit, BlocksMatchTheNumpyReference) {
    auto m = load_flux(files().flux);
    ASSERT_EQ(m->width(), 64);
    ASSERT_EQ(m->head_dim(), 32);
    ASSERT_EQ(m->double_blocks(), 2);
    ASSERT_EQ(m->single_blocks(), 2);
    const int W = m->width(), T = 4, ph = 3, pw = 2, N = ph * pw;
    std::vector<float> cos_t, sin_t;
    flux_rope_tables(T, ph, pw, m->axes(), cos_t, sin_t);
    const int half = m->head_dim() / 2;
    for (int i = 0; i < m->double_blocks() + m->single_blocks(); i++) {
        const bool dbl = i < m->double_blocks();
        const int k = dbl ? i : i - m->double_blocks();
        SCOPED_TRACE(std::string(dbl ? "double " : "single ") + std::to_string(k));
        Uniform rnd{(uint64_t)(500 + i)};
        const std::vector<float> txt = uniform((size_t)W * T, rnd), img = uniform((size_t)W * N, rnd),
                                 vec = uniform(W, rnd, 2.0f);
        std::vector<float> joint = txt;
        joint.insert(joint.end(), img.begin(), img.end());
        std::vector<float> out;
        obxtest::TempDir tmp;
        obxtest::write_file(tmp.file("v.f32"), floats(vec));
        std::vector<std::string> args;
        if (dbl) {
            out = run_block({{{W, T}, &txt}, {{W, N}, &img}, {{W, 1}, &vec}, {{half, T + N}, &cos_t},
                             {{half, T + N}, &sin_t}},
                            [&](ggml_context *c, const std::vector<ggml_tensor *> &in) {
                                ggml_tensor *t = in[0], *x = in[1];
                                flux_double_block(c, m->double_block(k), m->heads(), ggml_silu(c, in[2]), in[3], in[4],
                                                  x, t);
                                return ggml_concat(c, x, t, 1);
                            });
            write_context(tmp.file("t.f32"), txt, T, W);
            write_context(tmp.file("i.f32"), img, N, W);
            args = {"flux-double", files().flux, std::to_string(k), tmp.file("t.f32"), tmp.file("i.f32"),
                    tmp.file("v.f32"), std::to_string(ph), std::to_string(pw), tmp.file("o.f32")};
        } else {
            out = run_block({{{W, T + N}, &joint}, {{W, 1}, &vec}, {{half, T + N}, &cos_t}, {{half, T + N}, &sin_t}},
                            [&](ggml_context *c, const std::vector<ggml_tensor *> &in) {
                                return flux_single_block(c, m->single_block(k), m->heads(), ggml_silu(c, in[1]),
                                                         in[2], in[3], ggml_reshape_3d(c, in[0], W, T + N, 1));
                            });
            write_context(tmp.file("x.f32"), joint, T + N, W);
            args = {"flux-single", files().flux, std::to_string(k), tmp.file("x.f32"), tmp.file("v.f32"),
                    std::to_string(T), std::to_string(ph), std::to_string(pw), tmp.file("o.f32")};
        }
        std::vector<float> ref;
        ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_dit_reference.py", args, tmp.file("o.f32")));
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 1e-2);
        EXPECT_LT(d.mean, 1e-3);
    }
}

// The whole Flux DiT on a non-square 6x4 latent (packed into 64-wide patch
// tokens), 5 text tokens, sigma 0.6 and guidance 3.5, against numpy.
// Measured worst 1.2e-3, mean 3.3e-4 on outputs up to 3.6; the rotation's
// pairs as halves give 0.41, rows and columns swapped 0.35.
TEST(FluxDit, WholeModelMatchesTheNumpyReference) {
    auto m = load_flux(files().flux);
    ASSERT_TRUE(m->has_guidance());
    const int w = 6, h = 4, T = 5, C = m->latent_channels();
    ASSERT_EQ(C, 16);
    Uniform rnd{31337};
    const std::vector<float> x = uniform((size_t)w * h * C, rnd, 1.5f), ctx = uniform((size_t)T * m->context_dim(), rnd),
                             y = uniform(m->vec_dim(), rnd);
    std::vector<float> out;
    std::string err;
    ASSERT_TRUE(m->eval(x, w, h, 0.6f, ctx, T, y, 3.5f, out, err)) << err;
    obxtest::TempDir tmp;
    write_image(tmp.file("x.f32"), x, C, h, w);
    write_context(tmp.file("c.f32"), ctx, T, m->context_dim());
    obxtest::write_file(tmp.file("y.f32"), floats(y));
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_dit_reference.py",
                                            {"flux", files().flux, tmp.file("x.f32"), "0.6", "3.5", tmp.file("c.f32"),
                                             tmp.file("y.f32"), tmp.file("o.f32")},
                                            tmp.file("o.f32")));
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 1e-2);
    EXPECT_LT(d.mean, 2e-3);
}

// The GGUF forms (q8_0 matrices kept as blocks) give the safetensors
// forms' velocities within q8_0's error (measured worst 0.046 for SD3 and
// 0.065 for Flux, of outputs up to 3.4).
TEST(DitGguf, QuantizedModelsFollowTheirFloatForms) {
    std::string err;
    {
        auto ck = open(files().sd3_gguf);
        ASSERT_TRUE(ck);
        EXPECT_EQ(ck->find("model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight")->type, GGML_TYPE_Q8_0);
        auto st = load_mmdit(files().sd3), gg = load_mmdit(files().sd3_gguf);
        Uniform rnd{7};
        const std::vector<float> x = uniform(8 * 8 * 16, rnd), ctx = uniform((size_t)4 * st->context_dim(), rnd),
                                 y = uniform(st->adm_dim(), rnd);
        std::vector<float> a, b;
        ASSERT_TRUE(st->eval(x, 8, 8, 0.9f, {ctx, 4, y}, a, err)) << err;
        ASSERT_TRUE(gg->eval(x, 8, 8, 0.9f, {ctx, 4, y}, b, err)) << err;
        const Diff d = compare(b, a);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 0.1);
        EXPECT_GT(d.worst, 0.0); // the blocks are not the f16 values
    }
    {
        auto ck = open(files().flux_gguf);
        ASSERT_TRUE(ck);
        EXPECT_EQ(ck->find("double_blocks.0.img_attn.qkv.weight")->type, GGML_TYPE_Q8_0);
        auto st = load_flux(files().flux), gg = load_flux(files().flux_gguf);
        Uniform rnd{8};
        const std::vector<float> x = uniform(8 * 6 * 16, rnd), ctx = uniform((size_t)4 * st->context_dim(), rnd),
                                 y = uniform(st->vec_dim(), rnd);
        std::vector<float> a, b;
        ASSERT_TRUE(st->eval(x, 8, 6, 0.9f, ctx, 4, y, 3.5f, a, err)) << err;
        ASSERT_TRUE(gg->eval(x, 8, 6, 0.9f, ctx, 4, y, 3.5f, b, err)) << err;
        const Diff d = compare(b, a);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, 0.1);
        EXPECT_GT(d.worst, 0.0);
    }
}

// SD 3.x is told by its joint blocks and Flux by its double blocks (bare
// or under model.diffusion_model.), from safetensors and GGUF; SD 3.x
// files carry their VAE, Flux ones never do, so asking for the VAE in the
// file refuses Flux naming the setting to use.
TEST(DitGguf, FamiliesAreDetected) {
    obxtest::TempDir tmp;
    const std::string prefixed = edited_safetensors(files().flux, tmp.file("prefixed.safetensors"), [](nlohmann::json &h) {
        nlohmann::json out;
        for (auto it = h.begin(); it != h.end(); ++it)
            out[it.key() == "__metadata__" ? it.key() : "model.diffusion_model." + it.key()] = it.value();
        h = out;
    });
    const struct {
        std::string file;
        bool need_vae;
        SdVersion want;
        const char *missing;
    } cases[] = {
        {files().sd3, false, SdVersion::sd3, ""},
        {files().sd3_gguf, false, SdVersion::sd3, ""},
        {files().sd3, true, SdVersion::unknown, "first_stage_model.decoder.conv_in.weight"},
        {files().flux, false, SdVersion::flux, ""},
        {files().flux_gguf, false, SdVersion::flux, ""},
        {prefixed, false, SdVersion::flux, ""},
        {files().flux, true, SdVersion::unknown, "sdvae"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + (c.need_vae ? " needing a VAE" : ""));
        auto ck = open(c.file);
        ASSERT_TRUE(ck);
        std::string missing;
        EXPECT_EQ(detect_sd_version(*ck, c.need_vae, missing), c.want) << missing;
        EXPECT_NE(missing.find(c.missing), std::string::npos) << missing;
    }
    // The prefixed names load to the same model.
    auto bare = load_flux(files().flux), pre = load_flux(prefixed);
    Uniform rnd{3};
    const std::vector<float> x = uniform(4 * 4 * 16, rnd), ctx = uniform((size_t)2 * bare->context_dim(), rnd),
                             y = uniform(bare->vec_dim(), rnd);
    std::vector<float> a, b;
    std::string err;
    ASSERT_TRUE(bare->eval(x, 4, 4, 0.5f, ctx, 2, y, 3.5f, a, err)) << err;
    ASSERT_TRUE(pre->eval(x, 4, 4, 0.5f, ctx, 2, y, 3.5f, b, err)) << err;
    EXPECT_EQ(a, b);
}

// Latents the transformers cannot take are refused with what they take:
// odd sides, and for the MMDiT sides past its position table (16 latent
// pixels in the tiny one); conditionings of the wrong width.
TEST(DitGguf, UnsuitableInputsAreRefused) {
    auto m = load_mmdit(files().sd3);
    auto f = load_flux(files().flux);
    const std::vector<float> y3(m->adm_dim(), 0.1f), yf(f->vec_dim(), 0.1f);
    const std::vector<float> c3((size_t)2 * m->context_dim(), 0.1f), cf((size_t)2 * f->context_dim(), 0.1f);
    const struct {
        int w, h;
        bool flux;
        size_t ctx_values;
        const char *why;
    } cases[] = {
        {5, 4, false, 0, "even sides up to 16"},   {18, 4, false, 0, "even sides up to 16"},
        {4, 4, false, 1, "conditioning of 384"},   {7, 4, true, 0, "even sides"},
        {4, 4, true, 1, "384 values per text token"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::vector<float> out;
        std::string err;
        const std::vector<float> x((size_t)c.w * c.h * 16, 0.1f);
        if (c.flux) {
            const std::vector<float> ctx(cf.size() + c.ctx_values, 0.1f);
            EXPECT_FALSE(f->eval(x, c.w, c.h, 0.5f, ctx, 2, yf, 3.5f, out, err));
        } else {
            const std::vector<float> ctx(c3.size() + c.ctx_values, 0.1f);
            EXPECT_FALSE(m->eval(x, c.w, c.h, 0.5f, {ctx, 2, y3}, out, err));
        }
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
}
