// The image engine's diffusion samplers (not the text engine's token samplers):
// Euler, Euler ancestral, Heun, DPM2, DPM++ 2M and LCM over a descending list
// of noise levels, in the common "denoiser" form (the model wrapped to give the
// denoised estimate of the latents at a noise level), and classifier-free
// guidance around the model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/schedule.h"

enum class SampleMethod { euler, euler_a, heun, dpm2, dpmpp_2m, lcm };

// From a request's sampler name, lower-cased: the six display names
// ("euler", "euler a", "heun", "dpm2", "dpm++ 2m", "lcm") and their aliases
// ("k_euler", "k_euler_a", "k_euler_ancestral", "k_heun", "k_dpm_2",
// "k_dpmpp_2m", "k_lcm"); anything else is euler_a (the request default).
SampleMethod sample_method_from_name(const std::string &lower);

// The denoised estimate for latents x at noise level sigma; false aborts sampling.
using Denoiser = std::function<bool(const std::vector<float> &x, float sigma, std::vector<float> &denoised)>;

// The model as the samplers see it: its raw output (eps or v) for input
// latents already scaled by c_in, at timestep t, under conditioning `cond`
// (0 the prompt, 1 the negative prompt).
using ModelFn = std::function<bool(const std::vector<float> &x_in, float t, int cond, std::vector<float> &out)>;
// The model's output with guidance already applied (the UNet evaluates both
// conditionings as one batch and combines them in its graph).
using GuidedFn = std::function<bool(const std::vector<float> &x_in, float t, std::vector<float> &out)>;

// A denoiser from the guided model: c_in scaling, t from sigma and the
// scalings of the prediction kind. An output of the wrong size counts as a
// failure.
Denoiser model_denoiser(const NoiseSchedule &s, Prediction p, GuidedFn model);

// model_denoiser over a model called once per conditioning, guided here:
// out = uncond + cfg * (cond - uncond); with cfg_scale == 1 only the prompt
// is evaluated (one model call per step).
Denoiser guided_denoiser(const NoiseSchedule &s, Prediction p, float cfg_scale, ModelFn model);

// The NoiseStream stream the samplers draw from (the first latents use 0).
constexpr uint64_t kSamplerNoiseStream = 1;

// Runs the sampler from x (already noised to sigmas[0]) down the sigmas.
// Ancestral and LCM noise come from NoiseStream(seed, kSamplerNoiseStream),
// x.size() values per step that adds noise (every step but one ending at 0),
// so a seed gives the same result every time. progress(step, steps) after
// each step (may be empty); when it answers false, sampling ends there. False
// when the denoiser failed or gave an estimate of another size than x, or
// progress ended it. flow: the levels are a flow-matching model's
// (flow_matching.h, whose sample_flow sets it), where latents shrink as
// noise grows: Euler ancestral, DPM++ 2M and LCM take their flow forms.
bool sample(SampleMethod m, const Denoiser &d, std::vector<float> &x, const std::vector<float> &sigmas,
            uint64_t seed, const std::function<bool(int, int)> &progress, bool flow = false);
