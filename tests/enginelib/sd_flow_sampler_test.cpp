// Flow-matching sampling: the shifted noise levels of SD 3.x and Flux
// against hand-computed values, the velocity denoiser, and every sampler on
// an analytic model whose exact velocity is known: data drawn from a
// Gaussian per component, where the flow ODE carries the starting noise z
// to mu + s z exactly and the samplers with fresh noise must reproduce the
// data's mean and spread.
#include <gtest/gtest.h>

#include <cmath>

#include "image/flow_matching.h"

namespace {

// Components of the data: x0_i ~ N(mu_i, s_i^2).
struct Gaussian {
    std::vector<double> mu, s;
    explicit Gaussian(size_t n, bool varied = true) : mu(n), s(n) {
        for (size_t i = 0; i < n; i++) {
            mu[i] = varied ? 1.5 * std::sin(0.7 * double(i) + 0.3) : 0.7;
            s[i] = varied ? 0.3 + 0.6 * (0.5 + 0.5 * std::cos(1.3 * double(i))) : 0.5;
        }
    }
    // The exact velocity at x, sigma: v = (x - E[x0 | x]) / sigma, with
    // x = (1 - sigma) x0 + sigma noise.
    VelocityFn velocity() const {
        return [this](const std::vector<float> &x, float sigma, std::vector<float> &v) {
            v.resize(x.size());
            const double a = 1.0 - sigma, sg = sigma;
            for (size_t i = 0; i < x.size(); i++) {
                const double var = a * a * s[i] * s[i] + sg * sg;
                const double x0 = mu[i] + a * s[i] * s[i] / var * (x[i] - a * mu[i]);
                v[i] = float((x[i] - x0) / sg);
            }
            return true;
        };
    }
};

std::vector<float> noise(size_t n, uint64_t seed) {
    std::vector<float> z(n);
    NoiseStream(seed).fill(z);
    return z;
}

// The largest distance of the sampled x from the ODE's exact end mu + s z.
double ode_error(SampleMethod m, const Gaussian &g, const std::vector<float> &z, int steps) {
    std::vector<float> x = z;
    EXPECT_TRUE(sample_flow(m, flow_denoiser(g.velocity()), x, flow_sigmas(steps, kSd3Shift), 7, nullptr));
    double worst = 0;
    for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(x[i] - (g.mu[i] + g.s[i] * z[i])));
    return worst;
}

void moments(const std::vector<float> &x, double &mean, double &sd) {
    double s1 = 0, s2 = 0;
    for (float v : x) {
        s1 += v;
        s2 += double(v) * v;
    }
    mean = s1 / double(x.size());
    sd = std::sqrt(std::max(0.0, s2 / double(x.size()) - mean * mean));
}

} // namespace

// t from 1 to 0 in even steps, shifted by sigma = shift t / (1 + (shift - 1) t).
TEST(FlowMatching, ShiftedSigmasAndFluxShift) {
    const std::vector<float> sd3 = flow_sigmas(4, kSd3Shift);
    const std::vector<float> want = {1.0f, 0.9f, 0.75f, 0.5f, 0.0f};
    ASSERT_EQ(sd3.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(sd3[i], want[i], 1e-6) << i;
    EXPECT_EQ(flow_sigmas(2, 1.0f), (std::vector<float>{1.0f, 0.5f, 0.0f}));
    EXPECT_EQ(flow_sigmas(0, 3.0f), (std::vector<float>{1.0f, 0.0f}));
    // mu = 0.5 at 256 tokens, 1.15 at 4096, on a line; 1024 tokens (a 512 x 512 image) is 0.63.
    EXPECT_NEAR(flux_shift(256), std::exp(0.5), 1e-5);
    EXPECT_NEAR(flux_shift(4096), std::exp(1.15), 1e-5);
    EXPECT_NEAR(flux_shift(1024), std::exp(0.63), 1e-5);
    const std::vector<float> flux = flow_sigmas(2, flux_shift(4096));
    EXPECT_NEAR(flux[1], std::exp(1.15) * 0.5 / (1.0 + (std::exp(1.15) - 1.0) * 0.5), 1e-6);
}

// x0 = x - sigma v; the image-to-image start mixes the image and the noise.
TEST(FlowMatching, DenoiserAndNoisedStart) {
    const Denoiser d = flow_denoiser([](const std::vector<float> &x, float, std::vector<float> &v) {
        v.assign(x.size(), 0.0f);
        for (size_t i = 0; i < x.size(); i++) v[i] = 2.0f * x[i] - 1.0f;
        return true;
    });
    std::vector<float> den;
    ASSERT_TRUE(d({1.0f, 3.0f}, 0.25f, den));
    EXPECT_EQ(den, (std::vector<float>{1.0f - 0.25f * 1.0f, 3.0f - 0.25f * 5.0f}));
    const Denoiser wrong = flow_denoiser([](const std::vector<float> &, float, std::vector<float> &v) {
        v.assign(1, 0.0f);
        return true;
    });
    EXPECT_FALSE(wrong({1.0f, 2.0f}, 0.5f, den));
    EXPECT_EQ(flow_noised({2.0f, -4.0f}, {1.0f, 1.0f}, 0.25f), (std::vector<float>{1.75f, -2.75f}));
    EXPECT_EQ(flow_noised({2.0f}, {-3.0f}, 1.0f), (std::vector<float>{-3.0f}));
}

// The deterministic samplers follow the flow ODE to its exact end, closer
// with more steps: from 20 to 100 steps Euler's error falls as a first-order
// method's (about 5x), Heun's and DPM2's as second-order ones' (over 20x);
// DPM++ 2M's falls 8x (its first step from sigma 1 and its last, onto x0,
// are first order; it approaches 3.3x per doubling by 1600 steps). Measured
// largest errors at 20 / 100 steps: euler 0.23 / 0.049, heun 0.076 /
// 0.0032, dpm2 0.066 / 0.0016, dpm++ 2m 0.069 / 0.0087.
TEST(FlowMatching, DeterministicSamplersConvergeToTheOdeEnd) {
    const Gaussian g(64);
    const std::vector<float> z = noise(64, 11);
    const struct {
        SampleMethod m;
        const char *name;
        double at100, gain;
    } cases[] = {
        {SampleMethod::euler, "euler", 0.06, 4.0},
        {SampleMethod::heun, "heun", 0.005, 15.0},
        {SampleMethod::dpm2, "dpm2", 0.003, 15.0},
        {SampleMethod::dpmpp_2m, "dpm++ 2m", 0.012, 6.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double e20 = ode_error(c.m, g, z, 20), e100 = ode_error(c.m, g, z, 100);
        EXPECT_LT(e100, c.at100);
        EXPECT_GT(e20 / e100, c.gain);
    }
}

// With fresh noise each step, Euler ancestral draws from the data's
// distribution: over 20000 components of N(0.7, 0.5^2) the sample's mean
// comes out right (standard error 0.0035) and its spread approaches 0.5 as
// a first-order method does (measured 0.415 at 30 steps, 0.483 at 200).
// LCM, which renoises the posterior mean, keeps the mean (its spread stays
// short of 0.5 on a model that is not a consistency model). One step from
// sigma 1 to 0.5 of either, on a model that knows x0 = 0.7 exactly, gives
// (1 - 0.5) 0.7 plus noise of 0.5: the flow's scaling of the data, not the
// other models'.
TEST(FlowMatching, StochasticSamplersDrawTheDataDistribution) {
    const size_t n = 20000;
    const Gaussian g(n, false);
    double mean = 0, sd30 = 0, sd = 0;
    std::vector<float> x = noise(n, 3);
    ASSERT_TRUE(sample_flow(SampleMethod::euler_a, flow_denoiser(g.velocity()), x, flow_sigmas(30, kSd3Shift), 5, nullptr));
    moments(x, mean, sd30);
    x = noise(n, 3);
    ASSERT_TRUE(sample_flow(SampleMethod::euler_a, flow_denoiser(g.velocity()), x, flow_sigmas(200, kSd3Shift), 5, nullptr));
    moments(x, mean, sd);
    EXPECT_NEAR(mean, 0.7, 0.015);
    EXPECT_NEAR(sd, 0.5, 0.03);
    EXPECT_LT(0.5 - sd, (0.5 - sd30) / 3.0);
    x = noise(n, 4);
    ASSERT_TRUE(sample_flow(SampleMethod::lcm, flow_denoiser(g.velocity()), x, flow_sigmas(8, kSd3Shift), 5, nullptr));
    moments(x, mean, sd);
    EXPECT_NEAR(mean, 0.7, 0.015);

    const Denoiser point = [](const std::vector<float> &in, float, std::vector<float> &den) {
        den.assign(in.size(), 0.7f);
        return true;
    };
    for (SampleMethod m : {SampleMethod::euler_a, SampleMethod::lcm}) {
        x = noise(n, 9);
        ASSERT_TRUE(sample_flow(m, point, x, {1.0f, 0.5f}, 5, nullptr));
        moments(x, mean, sd);
        EXPECT_NEAR(mean, 0.35, 0.02);
        EXPECT_NEAR(sd, 0.5, 0.02);
    }
    // The same seed gives the same image.
    std::vector<float> a = noise(16, 1), b = a;
    ASSERT_TRUE(sample_flow(SampleMethod::euler_a, flow_denoiser(g.velocity()), a, flow_sigmas(5, 3.0f), 42, nullptr));
    ASSERT_TRUE(sample_flow(SampleMethod::euler_a, flow_denoiser(g.velocity()), b, flow_sigmas(5, 3.0f), 42, nullptr));
    EXPECT_EQ(a, b);
}
