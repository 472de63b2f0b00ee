// The SD 1.x/2.x noise schedule, the denoiser scalings and the seeded noise
// (see schedule.h).
#include "image/schedule.h"

#include <algorithm>
#include <cmath>

// Builds the table of noise levels once; sigma_of_t and t_of_sigma then read it in opposite
// directions, and sampling_sigmas picks a request's levels through sigma_of_t. The logarithms are
// stored beside the sigmas because both lookups interpolate in log space. The scalings and the
// noise stream below do not use the table.
NoiseSchedule::NoiseSchedule() {
    // Scaled-linear betas: evenly spaced in sqrt(beta), then squared.
    const double b0 = std::sqrt(0.00085), b1 = std::sqrt(0.012);
    sigmas_.resize(kTrainSteps);
    log_sigmas_.resize(kTrainSteps);
    double alpha_bar = 1.0;
    for (int i = 0; i < kTrainSteps; i++) {
        const double sb = b0 + (b1 - b0) * i / (kTrainSteps - 1);
        alpha_bar *= 1.0 - sb * sb;
        sigmas_[i] = std::sqrt((1.0 - alpha_bar) / alpha_bar);
        log_sigmas_[i] = std::log(sigmas_[i]);
    }
}

float NoiseSchedule::sigma_of_t(float t) const {
    const double tt = std::clamp(double(t), 0.0, double(kTrainSteps - 1));
    const int lo = int(std::floor(tt));
    // At t = 999 both indices are 999 and w is 0, so the lookup stays inside the table.
    const int hi = std::min(lo + 1, kTrainSteps - 1);
    const double w = tt - lo;
    return float(std::exp((1.0 - w) * log_sigmas_[lo] + w * log_sigmas_[hi]));
}

float NoiseSchedule::t_of_sigma(float sigma) const {
    if (!(sigma > 0)) return 0; // also NaN
    const double ls = std::log(double(sigma));
    if (ls <= log_sigmas_.front()) return 0;
    if (ls >= log_sigmas_.back()) return float(kTrainSteps - 1);
    // The last step whose log-sigma is at or below ls; the levels ascend.
    const int lo = int(std::upper_bound(log_sigmas_.begin(), log_sigmas_.end(), ls) - log_sigmas_.begin()) - 1;
    // The two early returns above leave lo between 0 and 998, so hi is a valid index.
    const int hi = lo + 1;
    const double w = (ls - log_sigmas_[lo]) / (log_sigmas_[hi] - log_sigmas_[lo]);
    return float(lo + std::clamp(w, 0.0, 1.0));
}

std::vector<float> NoiseSchedule::sampling_sigmas(int steps) const {
    steps = std::max(steps, 1);
    std::vector<float> s(steps + 1);
    const double t_max = kTrainSteps - 1;
    for (int i = 0; i < steps; i++) {
        // Four steps give t = 999, 666, 333, 0. A single step takes t_max directly, as the formula
        // would divide by zero.
        const double t = steps == 1 ? t_max : t_max - t_max * i / (steps - 1);
        s[i] = sigma_of_t(float(t));
    }
    s[steps] = 0;
    return s;
}

Scalings denoiser_scalings(Prediction p, float sigma) {
    const double s = sigma, n = std::sqrt(s * s + 1.0);
    // At sigma 1, v gives c_skip 0.5, c_out -0.707 and c_in 0.707, while eps gives 1, -1 and
    // 0.707.
    if (p == Prediction::v) return {float(1.0 / (s * s + 1.0)), float(-s / n), float(1.0 / n)};
    return {1.0f, float(-s), float(1.0 / n)};
}

namespace {

// Each step is reversible, so different inputs give different generator seeds, and neighbouring
// request seeds start unrelated sequences.
uint64_t splitmix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

NoiseStream::NoiseStream(uint64_t seed, uint64_t stream) : gen_(splitmix64(seed + stream * 0x9E3779B97F4A7C15ull)) {}

float NoiseStream::next() {
    if (has_spare_) {
        has_spare_ = false;
        return float(spare_);
    }
    // u1 in (0, 1] keeps the logarithm finite; u2 in [0, 1).
    const double u1 = double((gen_() >> 11) + 1) * 0x1.0p-53;
    // Shifting by 11 keeps the top 53 bits, as many as a double holds exactly.
    const double u2 = double(gen_() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1)), a = 2.0 * M_PI * u2;
    spare_ = r * std::sin(a);
    has_spare_ = true;
    return float(r * std::cos(a));
}

void NoiseStream::fill(std::vector<float> &x) {
    for (float &v : x) v = next();
}

void gaussian_noise(uint64_t seed, std::vector<float> &x) {
    NoiseStream(seed).fill(x);
}
