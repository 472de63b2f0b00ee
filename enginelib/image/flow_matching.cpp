// Flow-matching noise levels, denoiser and sampling (see flow_matching.h).
#include "image/flow_matching.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Gives the flow-matching models their noise levels and the glue to the shared samplers. A caller
// takes a shift (flux_shift for Flux), builds the levels with flow_sigmas, wraps the velocity
// model with flow_denoiser and passes both to sample_flow, which calls sample() with the flow flag
// set. No state is kept between calls.
float flux_shift(int tokens) {
    // mu on the line through (256, 0.5) and (4096, 1.15).
    const double slope = (1.15 - 0.5) / (4096.0 - 256.0);
    const double mu = 0.5 + slope * (double(tokens) - 256.0);
    return float(std::exp(mu));
}

std::vector<float> flow_sigmas(int steps, float shift) {
    steps = std::max(steps, 1);
    std::vector<float> s(steps + 1);
    for (int i = 0; i < steps; i++) {
        const double t = 1.0 - double(i) / steps;
        // Four steps at shift 3 give 1, 0.9, 0.75, 0.5 and then 0: at i = 2, t is 0.5 and 1.5 / 2
        // is 0.75.
        s[i] = float(shift * t / (1.0 + (shift - 1.0) * t));
    }
    // The loop stops at t = 1 / steps, so the closing 0 is set here.
    s[steps] = 0;
    return s;
}

Denoiser flow_denoiser(VelocityFn model) {
    return [model = std::move(model)](const std::vector<float> &x, float sigma, std::vector<float> &denoised) {
        std::vector<float> v;
        if (!model(x, sigma, v) || v.size() != x.size()) return false;
        denoised.resize(x.size());
        for (size_t i = 0; i < x.size(); i++) denoised[i] = x[i] - sigma * v[i];
        return true;
    };
}

std::vector<float> flow_noised(const std::vector<float> &x0, const std::vector<float> &noise, float sigma) {
    std::vector<float> x(x0.size());
    for (size_t i = 0; i < x.size() && i < noise.size(); i++) x[i] = (1.0f - sigma) * x0[i] + sigma * noise[i];
    return x;
}

bool sample_flow(SampleMethod m, const Denoiser &d, std::vector<float> &x, const std::vector<float> &sigmas,
                 uint64_t seed, const std::function<bool(int, int)> &progress) {
    return sample(m, d, x, sigmas, seed, progress, true);
}
