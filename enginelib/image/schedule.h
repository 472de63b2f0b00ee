// The noise schedule of SD 1.x and 2.x: the discrete 1000-step training
// schedule (scaled-linear betas from 0.00085 to 0.012) seen as noise levels
// (sigmas), the map between sigmas and the model's timesteps, the sampling
// sigmas of a request, the denoiser scalings of each prediction kind, and the
// seeded Gaussian noise every sampler and the first latents draw from.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// What the model predicts: the noise (SD 1.x, most 2.x base models) or the
// velocity (the 768-pixel "v" models of SD 2.x).
enum class Prediction { eps, v };

class NoiseSchedule {
  public:
    static constexpr int kTrainSteps = 1000;
    NoiseSchedule(); // the 1000 training sigmas
    // The noise level of timestep t, interpolated in log-sigma between the
    // training steps; t is clamped to [0, 999].
    float sigma_of_t(float t) const;
    // The inverse, clamped to [0, 999] (0 for sigma <= the smallest level).
    float t_of_sigma(float sigma) const;
    // steps+1 noise levels, descending, the last 0: the timesteps evenly
    // spaced from 999 down to 0 (the usual "normal" schedule). Fewer than
    // one step counts as one.
    std::vector<float> sampling_sigmas(int steps) const;
    float sigma_min() const { return float(sigmas_.front()); }
    float sigma_max() const { return float(sigmas_.back()); }
    // The training sigmas in ascending order (timestep 0 first).
    const std::vector<double> &sigmas() const { return sigmas_; }

  private:
    std::vector<double> sigmas_, log_sigmas_;
};

// The denoised estimate is x * c_skip + model(x * c_in) * c_out.
struct Scalings {
    float c_skip, c_out, c_in;
};
Scalings denoiser_scalings(Prediction p, float sigma);

// A stream of standard normal values: Box-Muller over std::mt19937_64, whose
// output the C++ standard fixes, so the stream is the same on every machine
// and library version. The generator's seed is splitmix64(seed + stream *
// 0x9E3779B97F4A7C15), so one request seed gives independent streams (the
// first latents use stream 0, the samplers their own). Values come in pairs
// (cos, then sin); a spare value carries over to the next fill, so filling
// n and then m values gives the same values as filling n + m at once.
class NoiseStream {
  public:
    explicit NoiseStream(uint64_t seed, uint64_t stream = 0);
    void fill(std::vector<float> &x);
    float next();

  private:
    std::mt19937_64 gen_;
    bool has_spare_ = false;
    double spare_ = 0;
};

// Fills x with standard normal values from seed (stream 0 of NoiseStream).
void gaussian_noise(uint64_t seed, std::vector<float> &x);
