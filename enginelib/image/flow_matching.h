// Sampling the flow-matching models (SD 3.x and Flux). Their latents at
// noise level sigma in [0, 1] are x = (1 - sigma) x0 + sigma noise and the
// model predicts the velocity v = noise - x0, so the denoised estimate is
// x0 = x - sigma v and the probability-flow ODE is dx/dsigma = v =
// (x - x0) / sigma: the same equation the samplers of diffusion_samplers.h
// integrate for the other models, between other noise levels.
//
// The noise levels: t falls evenly from 1 to 0 over the steps and is
// time-shifted, sigma = shift t / (1 + (shift - 1) t). SD 3.x uses shift 3;
// Flux (dev) takes shift = exp(mu), mu rising linearly with the image's
// token count from 0.5 at 256 tokens to 1.15 at 4096 (schnell samples
// unshifted, shift 1). Sampling starts from pure noise (sigma 1);
// image-to-image from the encoded image mixed with noise at the first level
// its strength keeps.
//
// The sampler names of diffusion_samplers.h on the flow ODE:
//   euler     Euler steps on dx/dsigma (exact when x0 does not change).
//   heun      Heun's trapezoidal correction, Euler on the last step to 0.
//   dpm2      the midpoint rule in log sigma, Euler on the last step to 0.
//   dpm++ 2m  DPM-Solver++(2M) with the flow's alpha = 1 - sigma: the
//             linear part integrated exactly in lambda = log(alpha / sigma),
//             x0 extrapolated from the previous step (first order from
//             sigma 1, where lambda is -infinity, and onto 0).
//   euler a   ancestral Euler in the flow form: the step and the fresh
//             noise are split as for the other models in the variance
//             exploding coordinates y = x / (1 - sigma), s = sigma /
//             (1 - sigma); the first step from sigma 1 becomes x0 renoised.
//   lcm       x0, then renoised to the next level: (1 - s') x0 + s' noise.
#pragma once

#include <functional>
#include <vector>

#include "image/diffusion_samplers.h"

// The model's velocity for latents x at noise level sigma (guidance already
// applied); false aborts sampling.
using VelocityFn = std::function<bool(const std::vector<float> &x, float sigma, std::vector<float> &v)>;

// The time shift of SD 3.x.
constexpr float kSd3Shift = 3.0f;
// Flux's shift for an image of `tokens` latent patches (2x2 latent pixels
// each: width / 16 x height / 16).
float flux_shift(int tokens);

// steps + 1 noise levels from 1 down to 0 (fewer than one step counts as one).
std::vector<float> flow_sigmas(int steps, float shift);

// The denoiser of a velocity model: x0 = x - sigma v. An output of another
// size than x counts as a failure.
Denoiser flow_denoiser(VelocityFn model);

// Latents at noise level sigma: (1 - sigma) x0 + sigma noise (image-to-image's
// start; at sigma 1 pure noise).
std::vector<float> flow_noised(const std::vector<float> &x0, const std::vector<float> &noise, float sigma);

// Runs the sampler m from x (at sigmas[0]) down the flow levels, as sample()
// of diffusion_samplers.h does (the same noise stream and progress calls).
bool sample_flow(SampleMethod m, const Denoiser &d, std::vector<float> &x, const std::vector<float> &sigmas,
                 uint64_t seed, const std::function<bool(int, int)> &progress);
