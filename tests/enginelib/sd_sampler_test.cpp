// The image engine's noise schedule, seeded noise, samplers and
// classifier-free guidance against independent numpy references
// (sd_sampler_reference.py), on toy models that both sides define the same
// way, so that every detail of a step shows in the result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image/diffusion_samplers.h"
#include "image/schedule.h"
#include "support/test_support.h"

namespace {

// Runs sd_sampler_reference.py once with the commands (each without its
// output file) and reads the float64 values each wrote.
std::vector<std::vector<double>> reference(const obxtest::TempDir &tmp,
                                           const std::vector<std::vector<std::string>> &commands) {
    // The script is started once for all commands: each group of arguments ends with its own
    // output path and a "--", the last group included. Results are numbered by position, so
    // out2.f64 belongs to commands[2], and a second call with the same directory reuses the same
    // names.
    std::vector<std::string> argv = {OBX_PYTHON, std::string(OBX_SOURCE_DIR) + "/tests/enginelib/sd_sampler_reference.py"};
    for (size_t i = 0; i < commands.size(); i++) {
        argv.insert(argv.end(), commands[i].begin(), commands[i].end());
        argv.push_back(tmp.file("out" + std::to_string(i) + ".f64"));
        argv.push_back("--");
    }
    const obxtest::RunResult r = obxtest::run(argv, "", 60);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has one to return. The loop below still adds one entry per command, so outs.size()
    // equals commands.size() even after a failed run.
    EXPECT_EQ(r.exit_code, 0) << "the numpy reference failed (is python3-numpy installed?): " << r.err;
    std::vector<std::vector<double>> outs;
    for (size_t i = 0; i < commands.size(); i++) {
        const std::string raw = obxtest::read_file(tmp.file("out" + std::to_string(i) + ".f64"));
        // Integer division drops a trailing partial value. An output of the wrong length is then
        // caught by the size check in expect_close.
        outs.emplace_back(raw.size() / sizeof(double));
        memcpy(outs.back().data(), raw.data(), outs.back().size() * sizeof(double));
    }
    return outs;
}

std::string write_floats(const obxtest::TempDir &tmp, const std::string &name, const std::vector<float> &v) {
    // Raw float32 values in the machine's byte order, with no header or count: the reader has to
    // take the number of values from the file's size.
    obxtest::write_file(tmp.file(name), std::string((const char *)v.data(), v.size() * sizeof(float)));
    return tmp.file(name);
}

// Each value within abs + rel * |reference| of the reference.
template <typename T>
void expect_close(const std::vector<T> &got, const std::vector<double> &ref, double abs, double rel, const char *what) {
    // The size check guards the indexing of ref below. A failed ASSERT leaves only this helper, so
    // the calling test goes on to its next statement.
    ASSERT_EQ(got.size(), ref.size()) << what;
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(double(got[i]), ref[i], abs + rel * std::fabs(ref[i])) << what << " at " << i;
}

// The toy models of sd_sampler_reference.py.
std::vector<float> mat_vec(const std::vector<float> &x, double (*w)(int, int)) {
    // Multiplies x by an n by n matrix whose entry in row j, column k is w(j, k). Every input
    // value can reach every output, so an error in one latent spreads instead of staying in its
    // place. Sums are kept in double and rounded to float once, and the division by sqrt(n) stops
    // the result from growing with the matrix size.
    const int n = int(x.size());
    std::vector<float> out(n);
    for (int j = 0; j < n; j++) {
        double acc = 0;
        for (int k = 0; k < n; k++) acc += w(j, k) * x[k];
        out[j] = float(acc / std::sqrt(double(n)));
    }
    return out;
}

bool toy_denoiser(const std::vector<float> &x, float sigma, std::vector<float> &den) {
    // A captureless lambda converts to the plain function pointer that mat_vec takes, so the
    // weights can depend on j and k only.
    den = mat_vec(x, [](int j, int k) { return 0.9 * std::cos(1.3 * j + 0.7 * k + 0.2); });
    const double s = sigma;
    // sigma enters twice: it scales the part that depends on x, and it drives an offset that does
    // not. A sampler that asks at the wrong level therefore gets a different answer even for the
    // right x. At sigma 0 the offset vanishes and the plain matrix product remains.
    for (size_t j = 0; j < den.size(); j++)
        den[j] = float(den[j] / std::sqrt(s * s + 1) + 0.5 * std::sin(0.37 * double(j) + 1.0) * std::sin(s));
    return true;
}

bool toy_model(const std::vector<float> &x_in, float t, int cond, std::vector<float> &out) {
    out = mat_vec(x_in, [](int j, int k) { return 0.8 * std::sin(0.9 * j - 1.1 * k + 0.4); });
    // The timestep both scales the matrix product (t = 500 doubles it) and shifts the phase of an
    // added cosine, so a wrong conversion from sigma to t changes the output.
    for (size_t i = 0; i < out.size(); i++) {
        const double di = double(i);
        out[i] = float(out[i] * (1.0 + t / 500.0) + 0.3 * std::cos(t / 97.0 + di));
        // The one difference between the two conditions. Without it guidance would have nothing to
        // amplify, and swapping the two calls would go unnoticed.
        if (cond == 1) out[i] += float(0.25 * std::sin(di + t / 200.0));
    }
    return true;
}

std::vector<float> toy_latents(int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; i++) x[i] = float(3.0 * std::sin(0.61 * i + 0.3));
    return x;
}

// The order matters: EachMatchesNumpyOnAToyDenoiser uses the position here to find a method's
// block in the reference output and its label in names.
const SampleMethod kMethods[] = {SampleMethod::euler, SampleMethod::euler_a, SampleMethod::heun,
                                 SampleMethod::dpm2,  SampleMethod::dpmpp_2m, SampleMethod::lcm};

// The latents of sampling the toy denoiser from `seed`'s noise, as the pipeline starts.
std::vector<float> run_toy(SampleMethod m, int steps, uint64_t seed, int n) {
    const NoiseSchedule sched;
    const std::vector<float> sigmas = sched.sampling_sigmas(steps);
    std::vector<float> x(n);
    gaussian_noise(seed, x);
    // gaussian_noise fills x with unit variance, so scaling by the first level gives the starting
    // latents that level's standard deviation. sample then works on x in place, with the same seed
    // for the noise it draws itself and no progress callback.
    for (float &v : x) v *= sigmas[0];
    EXPECT_TRUE(sample(m, toy_denoiser, x, sigmas, seed, {}));
    return x;
}

} // namespace

TEST(SdSchedule, SigmasTimestepsAndSamplingLevelsMatchNumpy) {
    obxtest::TempDir tmp;
    const NoiseSchedule s;
    const int step_counts[] = {1, 2, 7, 20};
    // Timesteps between and beyond the training steps; levels on, between and beyond them.
    const std::vector<float> ts = {-5.0f, 0.0f, 0.25f, 1.5f, 17.3f, 500.0f, 998.9f, 999.0f, 1200.0f};
    const std::vector<float> sigmas = {0.0f, 0.01f, s.sigma_min(), 0.03f, 0.5f, 1.0f, 3.7f, 14.0f, s.sigma_max(), 20.0f};
    std::vector<std::vector<std::string>> cmds = {{"sigmas"},
                                                  {"sigma_of_t", write_floats(tmp, "t.f32", ts)},
                                                  {"t_of_sigma", write_floats(tmp, "s.f32", sigmas)}};
    // These follow the three fixed commands, so the reference for step_counts[i] is ref[3 + i]
    // below.
    for (int steps : step_counts) cmds.push_back({"sampling", std::to_string(steps)});
    const std::vector<std::vector<double>> ref = reference(tmp, cmds);
    ASSERT_EQ(ref.size(), cmds.size());

    // The training table is compared in double, hence the very tight bound. The checks after it go
    // through float and allow a relative 2e-6 for rounding.
    expect_close(s.sigmas(), ref[0], 0, 1e-12, "training sigmas");
    EXPECT_FLOAT_EQ(s.sigma_min(), float(s.sigmas().front()));
    EXPECT_FLOAT_EQ(s.sigma_max(), float(s.sigmas().back()));
    std::vector<float> sig_of_t, t_of;
    for (float t : ts) sig_of_t.push_back(s.sigma_of_t(t));
    expect_close(sig_of_t, ref[1], 0, 2e-6, "sigma_of_t");
    for (float sg : sigmas) t_of.push_back(s.t_of_sigma(sg));
    // The bound is absolute because timesteps reach down to 0, where a relative one would allow no
    // error at all.
    expect_close(t_of, ref[2], 2e-3, 0, "t_of_sigma");
    // Converting to a level and back must return the timestep. 0.75 is exact in binary, so t does
    // not drift: the loop visits whole and fractional timesteps and ends on exactly 999.
    for (float t = 0; t <= 999; t += 0.75f) ASSERT_NEAR(s.t_of_sigma(s.sigma_of_t(t)), t, 2e-3) << t;

    for (size_t i = 0; i < std::size(step_counts); i++) {
        const int steps = step_counts[i];
        const std::vector<float> sig = s.sampling_sigmas(steps);
        // A run of n steps needs n + 1 levels, since each step goes from one to the next: 7 steps
        // give 8 levels, strictly falling, with the last exactly 0.
        ASSERT_EQ(sig.size(), size_t(steps) + 1);
        EXPECT_EQ(sig.back(), 0.0f);
        for (size_t k = 1; k < sig.size(); k++) EXPECT_LT(sig[k], sig[k - 1]) << steps << " steps, at " << k;
        expect_close(sig, ref[3 + i], 0, 2e-6, "sampling sigmas");
    }
    // Zero steps is treated as one, so the caller still gets a usable pair of levels.
    EXPECT_EQ(s.sampling_sigmas(0), s.sampling_sigmas(1));
}

TEST(SdSchedule, DenoiserScalings) {
    for (float sg : {0.03f, 1.0f, 14.6f}) {
        // The denoised result is c_skip * x + c_out * model(c_in * x). At sigma 1, n is sqrt(2):
        // eps gives 1, -1 and 0.7071, v gives 0.5, -0.7071 and 0.7071. The input scaling is the
        // same for both predictions.
        const double n = std::sqrt(double(sg) * sg + 1);
        const Scalings e = denoiser_scalings(Prediction::eps, sg), v = denoiser_scalings(Prediction::v, sg);
        EXPECT_FLOAT_EQ(e.c_skip, 1.0f);
        EXPECT_FLOAT_EQ(e.c_out, -sg);
        EXPECT_FLOAT_EQ(e.c_in, float(1 / n));
        EXPECT_FLOAT_EQ(v.c_skip, float(1 / (n * n)));
        EXPECT_FLOAT_EQ(v.c_out, float(-sg / n));
        EXPECT_FLOAT_EQ(v.c_in, float(1 / n));
    }
}

TEST(SdNoise, StreamMatchesTheReferenceGeneratorAndIsNormal) {
    obxtest::TempDir tmp;
    struct Case {
        uint64_t seed, stream;
    };
    // Seed 42 appears with two streams to show that the stream number matters, and the last seed
    // needs all 64 bits, so any narrowing would change its values.
    const Case cases[] = {{0, 0}, {42, 0}, {42, 1}, {0xFFFFFFFFFFFFFFF0ull, 3}};
    std::vector<std::vector<std::string>> cmds;
    for (const Case &c : cases) cmds.push_back({"noise", std::to_string(c.seed), std::to_string(c.stream), "701"});
    const std::vector<std::vector<double>> ref = reference(tmp, cmds);
    ASSERT_EQ(ref.size(), cmds.size());
    for (size_t i = 0; i < std::size(cases); i++) {
        std::vector<float> a(701);
        NoiseStream(cases[i].seed, cases[i].stream).fill(a);
        expect_close(a, ref[i], 1e-6, 1e-6, "noise");
    }
    // Fills continue one stream (an odd count leaves a spare value behind).
    std::vector<float> whole(9), a(3), b(6);
    // n1 draws nine values at once and n2 draws three, then six. The second fill has to begin with
    // the value left over from the first, or every later value would shift. The comparison is
    // exact, not within a tolerance.
    NoiseStream n1(7, 1), n2(7, 1);
    n1.fill(whole);
    n2.fill(a);
    n2.fill(b);
    a.insert(a.end(), b.begin(), b.end());
    EXPECT_EQ(a, whole);
    // gaussian_noise is stream 0, and other streams differ from it.
    std::vector<float> g(9), s0(9), s1(9);
    gaussian_noise(7, g);
    NoiseStream(7).fill(s0);
    NoiseStream(7, 1).fill(s1);
    EXPECT_EQ(g, s0);
    EXPECT_NE(g, s1);

    // With 200000 draws the standard error is about 0.0022 for the mean and 0.0032 for the
    // variance, so the bounds leave several times that. The seed is fixed, so the outcome does not
    // vary between runs.
    std::vector<float> big(200000);
    gaussian_noise(123, big);
    double mean = 0, var = 0;
    for (float v : big) mean += v;
    mean /= double(big.size());
    for (float v : big) var += (v - mean) * (v - mean);
    var /= double(big.size());
    EXPECT_NEAR(mean, 0, 0.01);
    EXPECT_NEAR(var, 1, 0.02);
}

TEST(SdSamplers, EachMatchesNumpyOnAToyDenoiser) {
    obxtest::TempDir tmp;
    const int n = 64;
    // One step goes from the first level straight to 0; six give dpm++ 2m earlier results to build
    // on. The commands below must list the counts in this order.
    const int step_counts[] = {1, 6};
    const std::vector<std::vector<double>> refs =
        reference(tmp, {{"sample", "1", "42", std::to_string(n)}, {"sample", "6", "42", std::to_string(n)}});
    ASSERT_EQ(refs.size(), 2u);
    for (int si = 0; si < 2; si++) {
        const int steps = step_counts[si];
        const std::vector<double> &ref = refs[size_t(si)];
        ASSERT_EQ(ref.size(), size_t(6 * n));
        const char *names[] = {"euler", "euler a", "heun", "dpm2", "dpm++ 2m", "lcm"};
        for (int m = 0; m < 6; m++) {
            // Each reference holds six blocks of n values, one per method: heun, at index 2,
            // occupies values 128 to 191.
            const std::vector<double> r(ref.begin() + m * n, ref.begin() + (m + 1) * n);
            const std::vector<float> x = run_toy(kMethods[m], steps, 42, n);
            SCOPED_TRACE(std::string(names[m]) + ", " + std::to_string(steps) + " steps");
            expect_close(x, r, 2e-5, 2e-4, names[m]);
        }
    }
}

// Independent of the reference: for data drawn from N(0, c^2) the ideal
// denoiser is x c^2 / (c^2 + sigma^2) and the exact path x(sigma) is
// proportional to sqrt(c^2 + sigma^2). Halving the step size on evenly
// log-spaced levels must halve Euler's error and quarter that of the
// second-order samplers.
TEST(SdSamplers, DeterministicOnesConvergeAtTheirOrder) {
    const double c2 = 0.25;
    const Denoiser gaussian = [c2](const std::vector<float> &x, float sg, std::vector<float> &den) {
        den.resize(x.size());
        for (size_t i = 0; i < x.size(); i++) den[i] = float(x[i] * c2 / (c2 + double(sg) * sg));
        return true;
    };
    const auto error = [&](SampleMethod m, int steps) {
        // The levels form a geometric series from 14.6 at i = 0 to 0.03 at i = steps. There is no
        // final 0, which log spacing cannot reach, so the exact solution is evaluated at 0.03 as
        // well.
        std::vector<float> sigmas(size_t(steps) + 1);
        for (int i = 0; i <= steps; i++)
            sigmas[size_t(i)] = float(14.6 * std::pow(0.03 / 14.6, double(i) / steps));
        // One value is enough, because this denoiser treats each element on its own. Starting from
        // 14.6, the exact end point is about 0.5006.
        std::vector<float> x = {14.6f};
        EXPECT_TRUE(sample(m, gaussian, x, sigmas, 0, {}));
        return std::fabs(x[0] - 14.6 * std::sqrt(c2 + 0.03 * 0.03) / std::sqrt(c2 + 14.6 * 14.6));
    };
    struct Case {
        SampleMethod m;
        double lo, hi; // the error ratio from 40 to 80 steps
    };
    // Halving the step divides the error by 2 at first order and by 4 at second order, and the
    // limits allow 10 % either way. euler_a and lcm are left out because the noise they add takes
    // them off the deterministic path.
    for (const Case &c : {Case{SampleMethod::euler, 1.8, 2.2}, Case{SampleMethod::heun, 3.6, 4.4},
                          Case{SampleMethod::dpm2, 3.6, 4.4}, Case{SampleMethod::dpmpp_2m, 3.6, 4.4}}) {
        const double ratio = error(c.m, 40) / error(c.m, 80);
        EXPECT_GT(ratio, c.lo) << int(c.m);
        EXPECT_LT(ratio, c.hi) << int(c.m);
    }
}

TEST(SdSamplers, SeedsProgressAndFailures) {
    const int n = 16;
    for (SampleMethod m : kMethods) {
        const bool noisy = m == SampleMethod::euler_a || m == SampleMethod::lcm;
        const std::vector<float> a = run_toy(m, 5, 9, n);
        EXPECT_EQ(a, run_toy(m, 5, 9, n)) << int(m);
        // Different seeds start from different latents: a different result
        // for every sampler. From the same start, only the ancestral ones differ.
        EXPECT_NE(a, run_toy(m, 5, 10, n)) << int(m);
        const NoiseSchedule s;
        const std::vector<float> sigmas = s.sampling_sigmas(5);
        std::vector<float> x1(n, 1.0f), x2(n, 1.0f);
        // Both runs start from the same latents, so the seed can only act through noise drawn
        // during sampling. The results must differ for the noisy methods and be identical for the
        // others.
        ASSERT_TRUE(sample(m, toy_denoiser, x1, sigmas, 1, {}));
        ASSERT_TRUE(sample(m, toy_denoiser, x2, sigmas, 2, {}));
        EXPECT_EQ(x1 != x2, noisy) << int(m);

        // Progress after each step; a failing denoiser stops the run there.
        std::vector<int> seen;
        int calls = 0;
        const Denoiser failing = [&](const std::vector<float> &x, float sg, std::vector<float> &den) {
            // The third call fails without reaching the toy denoiser, as && stops at the first
            // false operand.
            return ++calls < 3 && toy_denoiser(x, sg, den);
        };
        std::vector<float> x(n, 1.0f);
        EXPECT_FALSE(sample(m, failing, x, sigmas, 1, [&](int step, int steps) {
            EXPECT_EQ(steps, 5);
            seen.push_back(step);
            return true;
        }));
        EXPECT_EQ(calls, 3);
        // Reports success but returns half the values, so sample has to check the size as well as
        // the return value.
        const Denoiser short_out = [](const std::vector<float> &x, float, std::vector<float> &den) {
            den.assign(x.size() / 2, 0.0f);
            return true;
        };
        EXPECT_FALSE(sample(m, short_out, x, sigmas, 1, {})) << int(m);
        const bool two_calls = m == SampleMethod::heun || m == SampleMethod::dpm2;
        // A method with one call per step finishes steps 1 and 2 before the third call fails. heun
        // and dpm2 spend two calls on step 1, so the third call falls inside step 2, which is
        // never reported.
        EXPECT_EQ(seen, (two_calls ? std::vector<int>{1} : std::vector<int>{1, 2})) << int(m);
        seen.clear();
        ASSERT_TRUE(sample(m, toy_denoiser, x, sigmas, 1, [&](int step, int) {
            seen.push_back(step);
            return true;
        }));
        EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));

        // Progress that answers false ends the run after that step: the denoiser is not asked again.
        seen.clear();
        calls = 0;
        const Denoiser counted = [&](const std::vector<float> &xs, float sg, std::vector<float> &den) {
            ++calls;
            return toy_denoiser(xs, sg, den);
        };
        EXPECT_FALSE(sample(m, counted, x, sigmas, 1, [&](int step, int) {
            seen.push_back(step);
            return step < 2;
        })) << int(m);
        EXPECT_EQ(seen, (std::vector<int>{1, 2})) << int(m);
        // Two completed steps cost two calls, or four for the methods that evaluate twice per
        // step. A higher count would mean the denoiser was asked again after the callback had
        // answered false.
        EXPECT_EQ(calls, two_calls ? 4 : 2) << int(m);
    }
}

TEST(SdGuidance, GuidedDenoiserMatchesNumpy) {
    obxtest::TempDir tmp;
    const NoiseSchedule s;
    const int n = 32;
    // Levels on, between and off the training steps, and the sampling ones.
    const std::vector<float> sigmas = {s.sigma_max(), 7.3f, 1.0f, 0.2f, s.sigma_min()};
    const std::string sig_file = write_floats(tmp, "s.f32", sigmas);
    const std::vector<float> x = toy_latents(n);
    struct Case {
        Prediction p;
        const char *pred;
        float cfg;
    };
    const Case cases[] = {{Prediction::eps, "eps", 1.0f}, {Prediction::eps, "eps", 7.0f},
                          {Prediction::v, "v", 1.0f},     {Prediction::v, "v", 7.0f}};
    std::vector<std::vector<std::string>> cmds;
    for (const Case &c : cases) cmds.push_back({"guided", c.pred, std::to_string(c.cfg), std::to_string(n), sig_file});
    const std::vector<std::vector<double>> ref = reference(tmp, cmds);
    ASSERT_EQ(ref.size(), cmds.size());
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        int calls = 0;
        std::vector<int> conds;
        const Denoiser d = guided_denoiser(s, c.p, c.cfg, [&](const std::vector<float> &x_in, float t, int cond,
                                                              std::vector<float> &out) {
            calls++;
            conds.push_back(cond);
            return toy_model(x_in, t, cond, out);
        });
        std::vector<float> all;
        // The same latents are denoised at each level and the results joined in that order, giving
        // 5 * 32 = 160 values to compare with the reference in one go.
        for (float sg : sigmas) {
            std::vector<float> den;
            ASSERT_TRUE(d(x, sg, den));
            all.insert(all.end(), den.begin(), den.end());
        }
        SCOPED_TRACE(std::string(c.pred) + " cfg " + std::to_string(c.cfg));
        expect_close(all, ref[i], 5e-5, 2e-5, "guided");
        // One call per evaluation without guidance, prompt and negative prompt with it.
        EXPECT_EQ(calls, int(sigmas.size()) * (c.cfg == 1.0f ? 1 : 2));
        // The order of the calls is checked too: condition 0 comes first, and 1 follows only when
        // guidance is on.
        EXPECT_EQ(conds[0], 0);
        if (c.cfg != 1.0f) {
            EXPECT_EQ(conds[1], 1);
        }
    }
    // A failing model or one of the wrong size fails the denoiser.
    std::vector<float> den;
    // Case 0 fails the second call, case 1 lets it succeed with 31 values instead of 32, and case
    // 2 fails from the first call on. Guidance is on, so both conditions are needed and a good
    // first result must not hide a bad second one.
    for (int bad = 0; bad < 3; bad++) {
        const Denoiser d = guided_denoiser(s, Prediction::eps, 7.0f, [bad](const std::vector<float> &x_in, float, int cond,
                                                                         std::vector<float> &out) {
            out.assign(x_in.size() - (bad == 1 && cond == 1 ? 1 : 0), 0.0f);
            return !(bad == 0 && cond == 1) && bad != 2;
        });
        EXPECT_FALSE(d(x, 1.0f, den)) << bad;
    }
}

TEST(SdSamplers, NamesAndAliases) {
    const std::pair<const char *, SampleMethod> cases[] = {
        {"euler", SampleMethod::euler},       {"k_euler", SampleMethod::euler},
        {"euler a", SampleMethod::euler_a},   {"k_euler_a", SampleMethod::euler_a},
        {"k_euler_ancestral", SampleMethod::euler_a},
        {"heun", SampleMethod::heun},         {"k_heun", SampleMethod::heun},
        {"dpm2", SampleMethod::dpm2},         {"k_dpm_2", SampleMethod::dpm2},
        {"dpm++ 2m", SampleMethod::dpmpp_2m}, {"k_dpmpp_2m", SampleMethod::dpmpp_2m},
        {"lcm", SampleMethod::lcm},           {"k_lcm", SampleMethod::lcm},
        // Anything else is the request default.
        {"", SampleMethod::euler_a},          {"ddim", SampleMethod::euler_a},
        {"dpm++ 2m karras", SampleMethod::euler_a}, {"euler ", SampleMethod::euler_a},
    };
    // Names are matched exactly: the trailing space in "euler " is enough to select the default,
    // and an unknown name yields euler_a rather than an error.
    for (const auto &c : cases) EXPECT_EQ(sample_method_from_name(c.first), c.second) << c.first;
}
