// Classifier-free guidance as one UNet evaluation of a batch of two, against
// the two evaluations it replaces, and the compute memory the engine measures
// before it runs a request, on the tiny checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "image/diffusion_samplers.h"
#include "image/schedule.h"
#include "image/sd_checkpoint.h"
#include "image/unet.h"
#include "image/vae.h"
#include "sd_fixture.h"

namespace {

// The guided output from two evaluations, combined on the host.
std::vector<float> two_evaluations(Unet &unet, const std::vector<float> &x, int w, int h, float t,
                                   const Unet::Cond &cond, const Unet::Cond &uncond, float cfg) {
    std::vector<float> a, b;
    std::string err;
    EXPECT_TRUE(unet.eval(x, w, h, t, cond.context, cond.tokens, a, err, cond.y)) << err;
    EXPECT_TRUE(unet.eval(x, w, h, t, uncond.context, uncond.tokens, b, err, uncond.y)) << err;
    if (a.size() != x.size() || b.size() != x.size()) return {};
    for (size_t i = 0; i < a.size(); i++) a[i] = b[i] + cfg * (a[i] - b[i]);
    return a;
}

} // namespace

// SD 1.x and SDXL (a vector y per batch entry), conditionings of the same
// length and of 77 against 154 tokens either way round (the shorter one
// padded and masked out of the cross-attention). The fixtures' weights are
// f16, and whether ggml rounds an activation to f16 before a product
// depends on the product's shape, so a batch of two and a single
// evaluation may round differently. Measured after cfg 7: 1e-5 on SD 1.x
// (bound 1e-3; attending to the padding moves it by far more), 2.4e-2 on
// the deeper SDXL fixture, output scale 5 (bound: its UNet's numpy bound,
// 6e-3, times cfg; 1.8e-3 already at cfg 1 with both entries the same).
TEST(Guidance, OneBatchOfTwoEqualsTwoEvaluations) {
    struct Case {
        const char *name;
        std::string file;
        SdVersion version;
        int cond_tokens, uncond_tokens;
        double bound;
    };
    const Case cases[] = {{"sd1, 77 and 77", sd().st, SdVersion::sd1, 77, 77, 1e-3},
                          {"sd1, 154 and 77", sd().st, SdVersion::sd1, 154, 77, 1e-3},
                          {"sd1, 77 and 154", sd().st, SdVersion::sd1, 77, 154, 1e-3},
                          {"sdxl, 77 and 154", sd().sdxl, SdVersion::sdxl, 77, 154, 7 * 6e-3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto unet = load_unet(c.file, c.version);
        const int W = 8, H = 12, D = unet->context_dim(), A = unet->adm_dim();
        Uniform rnd;
        const std::vector<float> x = uniform((size_t)W * H * 4, rnd, 2.0f);
        const std::vector<float> ctx_c = uniform((size_t)c.cond_tokens * D, rnd),
                                 ctx_u = uniform((size_t)c.uncond_tokens * D, rnd);
        const std::vector<float> y_c = uniform(A, rnd), y_u = uniform(A, rnd);
        const Unet::Cond cond{ctx_c, c.cond_tokens, y_c}, uncond{ctx_u, c.uncond_tokens, y_u};
        const std::vector<float> ref = two_evaluations(*unet, x, W, H, 600.0f, cond, uncond, 7.0f);
        std::vector<float> out;
        std::string err;
        ASSERT_TRUE(unet->eval_guided(x, W, H, 600.0f, cond, uncond, 7.0f, out, err)) << err;
        const Diff d = compare(out, ref);
        EXPECT_GT(d.scale, 0.5);
        EXPECT_LT(d.worst, c.bound);
        // The conditionings differ enough for guidance to matter.
        const std::vector<float> plain = two_evaluations(*unet, x, W, H, 600.0f, cond, uncond, 1.0f);
        EXPECT_GT(compare(out, plain).worst, 0.1 * d.scale);
    }
    // A y of the wrong width for either entry is refused.
    auto unet = load_unet(sd().sdxl, SdVersion::sdxl);
    Uniform rnd;
    const std::vector<float> x = uniform(8 * 8 * 4, rnd), ctx = uniform((size_t)77 * unet->context_dim(), rnd);
    const std::vector<float> y = uniform(unet->adm_dim(), rnd), short_y = uniform(unet->adm_dim() - 1, rnd);
    std::vector<float> out;
    std::string err;
    EXPECT_FALSE(unet->eval_guided(x, 8, 8, 500.0f, {ctx, 77, y}, {ctx, 77, short_y}, 7.0f, out, err));
    EXPECT_NE(err.find("vector y"), std::string::npos) << err;
}

// A whole guided image: four Euler steps at cfg 7 from the same noise, the
// UNet's batch of two against the two-evaluation denoiser, then the VAE.
// Differences grow over the steps; measured: latents within 2e-6, pixels
// within 1e-6 (of [-1, 1]); bounds 1e-4 and 1e-3.
TEST(Guidance, AGuidedImageEqualsTheTwoEvaluationImage) {
    auto unet = load_unet(sd().st, SdVersion::sd1);
    std::string err;
    auto ck = Checkpoint::open(sd().st, err);
    ASSERT_TRUE(ck) << err;
    Vae vae;
    ASSERT_TRUE(vae.load(*ck, cpu(), err)) << err;
    const int W = 8, H = 8, D = unet->context_dim();
    Uniform rnd;
    const std::vector<float> pos = uniform((size_t)77 * D, rnd), neg = uniform((size_t)154 * D, rnd), none;
    const Unet::Cond cond{pos, 77, none}, uncond{neg, 154, none};
    const NoiseSchedule s;
    const std::vector<float> sigmas = s.sampling_sigmas(4);
    std::vector<float> start((size_t)W * H * 4);
    gaussian_noise(3, start);
    for (float &v : start) v *= sigmas[0];

    const Denoiser batched = model_denoiser(s, Prediction::eps, [&](const std::vector<float> &x, float t,
                                                                    std::vector<float> &out) {
        return unet->eval_guided(x, W, H, t, cond, uncond, 7.0f, out, err);
    });
    const Denoiser separate = guided_denoiser(s, Prediction::eps, 7.0f, [&](const std::vector<float> &x, float t,
                                                                          int which, std::vector<float> &out) {
        const Unet::Cond &k = which == 0 ? cond : uncond;
        return unet->eval(x, W, H, t, k.context, k.tokens, out, err);
    });
    std::vector<float> a = start, b = start, img_a, img_b;
    ASSERT_TRUE(sample(SampleMethod::euler, batched, a, sigmas, 1, {})) << err;
    ASSERT_TRUE(sample(SampleMethod::euler, separate, b, sigmas, 1, {})) << err;
    const Diff latent = compare(a, b);
    EXPECT_GT(latent.scale, 0.1);
    EXPECT_LT(latent.worst, 1e-4);
    ASSERT_TRUE(vae.decode_float(a, W, H, false, img_a, err)) << err;
    ASSERT_TRUE(vae.decode_float(b, W, H, false, img_b, err)) << err;
    EXPECT_LT(compare(img_a, img_b).worst, 1e-3);
}

// What the engine measures before a request is what the evaluation then
// allocates, single and guided; and with the fused attention it grows with
// the pixels, not with their square (a 64x64 latent's score matrices alone
// would be 16 times a 32x32 one's).
TEST(Guidance, MeasuredComputeMemoryIsWhatAnEvaluationTakes) {
    auto unet = load_unet(sd().st, SdVersion::sd1);
    const int D = unet->context_dim();
    Uniform rnd;
    const std::vector<float> ctx = uniform((size_t)77 * D, rnd), longer = uniform((size_t)154 * D, rnd), none;
    struct Case {
        int w, h;
        bool guided;
    };
    for (const Case &c : {Case{8, 8, false}, Case{16, 12, false}, Case{16, 12, true}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.guided ? " guided" : ""));
        const std::vector<float> x = uniform((size_t)c.w * c.h * 4, rnd);
        std::vector<float> out;
        std::string err;
        unet->release_buffer();
        ASSERT_TRUE(c.guided ? unet->eval_guided(x, c.w, c.h, 500.0f, {longer, 154, none}, {ctx, 77, none}, 5.0f,
                                                 out, err)
                             : unet->eval(x, c.w, c.h, 500.0f, ctx, 77, out, err))
            << err;
        EXPECT_EQ(unet->buffer_bytes(), unet->compute_bytes(c.w, c.h, c.guided ? 154 : 77, c.guided));
    }
    unet->release_buffer();
    EXPECT_EQ(unet->buffer_bytes(), 0u);
    const size_t small = unet->compute_bytes(32, 32, 77, false), large = unet->compute_bytes(64, 64, 77, false);
    EXPECT_GT(small, 0u);
    EXPECT_GT(large, 3 * small);
    EXPECT_LT(large, 5 * small);
    const size_t guided = unet->compute_bytes(64, 64, 77, true);
    EXPECT_GT(guided, large);
    EXPECT_LT(guided, 3 * large);
    // Sides the UNet cannot halve measure nothing.
    EXPECT_EQ(unet->compute_bytes(7, 8, 77, false), 0u);
}
