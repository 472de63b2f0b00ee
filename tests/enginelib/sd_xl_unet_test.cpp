// SDXL's UNet on the tiny --sdxl checkpoint: the whole evaluation, with the
// label embedding of the vector y and transformers of several blocks,
// against the numpy reference (sd_xl_unet_reference.py), the vector y
// itself, and the checks on y's size.
#include <gtest/gtest.h>

#include "image/sd_checkpoint.h"
#include "image/unet.h"
#include "sd_fixture.h"
#include "support/test_support.h"

namespace {

constexpr int kAdm = 1728, kPooled = 192, kContext = 320;

std::string floats(const std::vector<float> &v) { return std::string((const char *)v.data(), v.size() * sizeof(float)); }

} // namespace

// Three levels, no transformer at the first, 1 and 2 blocks at the others
// and 2 in the middle, heads of 64 channels, the label embedding added to
// the timestep's: the ggml UNet against numpy (float64) on a non-square
// 12x8 latent, 77 tokens and the vector y of a 96x64 image. f16 weights make
// ggml round activations before each product, so the bounds are those of
// the SD 1.x UNet's check (measured: 2.5e-3 worst, 5e-4 mean, outputs up
// to 2.4). Running only each transformer's first block gives 0.87 and 0.22,
// ignoring y 0.42 and 0.10, heads of 32 channels 1.0 and 0.19.
TEST(SdxlUnet, MatchesTheNumpyReference) {
    auto unet = load_unet(sd().sdxl, SdVersion::sdxl);
    ASSERT_EQ(unet->levels(), 3);
    ASSERT_EQ(unet->context_dim(), kContext);
    ASSERT_EQ(unet->adm_dim(), kAdm);
    const int W = 12, H = 8, T = 77;
    Uniform rnd;
    const std::vector<float> x = uniform((size_t)W * H * 4, rnd, 2.0f), ctx = uniform((size_t)T * kContext, rnd);
    const std::vector<float> y = sdxl_vector(uniform(kPooled, rnd), W * 8, H * 8, kAdm);
    std::vector<float> out;
    std::string err;
    ASSERT_TRUE(unet->eval(x, W, H, 700.0f, ctx, T, out, err, y)) << err;
    ASSERT_EQ(out.size(), x.size());

    obxtest::TempDir tmp;
    write_image(tmp.file("x.f32"), x, 4, H, W);
    write_context(tmp.file("ctx.f32"), ctx, T, kContext);
    obxtest::write_file(tmp.file("y.f32"), floats(y));
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_xl_unet_reference.py",
                                            {"unet", sd().sdxl, tmp.file("x.f32"), "700", tmp.file("ctx.f32"),
                                             tmp.file("y.f32"), tmp.file("o.f32")},
                                            tmp.file("o.f32")));
    const Diff d = compare(out, ref);
    EXPECT_GT(d.scale, 0.5);
    EXPECT_LT(d.worst, 6e-3);
    EXPECT_LT(d.mean, 1e-3);
}

// y is the pooled vector, then six sinusoids of height, width, 0, 0,
// height, width: against numpy for a non-square size, and empty when the
// width left for the sinusoids is not six equal even parts.
TEST(SdxlUnet, VectorOfPooledTextAndSize) {
    Uniform rnd;
    const std::vector<float> pooled = uniform(kPooled, rnd);
    const std::vector<float> y = sdxl_vector(pooled, 1024, 768, kAdm);
    ASSERT_EQ(y.size(), (size_t)kAdm);
    obxtest::TempDir tmp;
    obxtest::write_file(tmp.file("pooled.f32"), floats(pooled));
    std::vector<float> ref;
    ASSERT_NO_FATAL_FAILURE(ref = run_numpy("sd_xl_unet_reference.py",
                                            {"vector", tmp.file("pooled.f32"), "1024", "768", std::to_string(kAdm),
                                             tmp.file("y.f32")},
                                            tmp.file("y.f32")));
    const Diff d = compare(y, ref); // both in double, then rounded: measured 0
    EXPECT_LT(d.worst, 1e-6);          // width and height swapped: 2.0

    for (const int adm : {kPooled, kPooled - 6, kPooled + 6 * 255, kAdm - 1, 0})
        EXPECT_TRUE(sdxl_vector(pooled, 1024, 768, adm).empty()) << adm;
}

// y must have exactly adm_dim() values for SDXL, and SD 1.x takes none.
TEST(SdxlUnet, WrongSizedVectorIsRefused) {
    auto xl = load_unet(sd().sdxl, SdVersion::sdxl);
    auto sd1 = load_unet(sd().st, SdVersion::sd1);
    const int W = 8, H = 8, T = 77;
    const std::vector<float> x((size_t)W * H * 4, 0.1f);
    const struct {
        Unet *unet;
        size_t y_size;
        const char *why;
    } cases[] = {
        {xl.get(), 0, "a vector y of 1728 values, not 0"},
        {xl.get(), kAdm - 1, "a vector y of 1728 values, not 1727"},
        {xl.get(), kAdm + 1, "a vector y of 1728 values, not 1729"},
        {sd1.get(), 1, "takes no vector y"},
    };
    for (const auto &c : cases) {
        const std::vector<float> ctx((size_t)T * c.unet->context_dim(), 0.1f);
        std::vector<float> out;
        std::string err;
        EXPECT_FALSE(c.unet->eval(x, W, H, 500.0f, ctx, T, out, err, std::vector<float>(c.y_size, 0.5f))) << c.y_size;
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
}
