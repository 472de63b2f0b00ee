// The image generation engine: loading its model from the settings record,
// and turning an image request into one library call with every default,
// conversion and size limit applied.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

// Loads the image model (with its optional VAE, LoRA and text encoders, and
// the CLIP merges table file to use, empty for the library's own lookup);
// true when the library loaded it.
bool load_image_model(const std::string &model, const std::string &vae, const std::string &lora,
                      const std::string &t5xxl, const std::string &clipl, const std::string &clipg,
                      const std::string &clip_merges);

// The start-up load from the sdmodel settings: a missing model is skipped or
// ends the start, missing side files are left out, and a failed load ends the
// start (exit 3). A load that failed only for want of a CLIP merges table is
// tried once more after the installed fetch put CLIP's table in place.
void start_image_engine();

// Installs the fetch of CLIP's merges table into the program folder (true
// when it is in place). The launch sequence installs the download service's;
// without one a missing table ends the start like any failed load.
void set_clip_merges_fetch(bool (*fetch)());

// The VAE and LoRA files the image model was loaded with (absolute paths),
// empty when none. Written at start, read-only after.
extern std::string sdvaepath, sdlorapath;

// The values an image request hands to the library, after defaults,
// conversions, clamps and the resolution limit.
struct ImageRequest {
    std::string prompt, negative_prompt;
    std::string init_image; // base64, empty for text-to-image
    double denoising_strength = 0.6, cfg_scale = 5;
    int steps = 20, width = 512, height = 512, seed = -1, clip_skip = -1;
    std::string sample_method = "k_euler_a";
    int batch_size = 1, n_iter = 1; // images asked for: batch_size x n_iter (sd_generate makes one)
};

// The most images one request makes (and the most batch_size or n_iter says).
inline constexpr int kMaxImagesPerRequest = 8;

// The library's values for an image request ("prompt", "negative_prompt",
// "init_images", "denoising_strength", "cfg_scale", "steps", "width",
// "height", "seed", "sampler_name", "clip_skip", "adapter", and "batch_size"
// and "n_iter" for sd_generate_batch). Numbers may come as numeric text;
// other text in a numeric field throws std::invalid_argument naming the
// field. In clamped mode (the sdclamped setting) it prints so.
ImageRequest sd_prepare_request(const json &genparams);

// The most memory (bytes) an image request may take beyond the loaded
// model: the sdmaxmem setting (MB) when set, else 90% of what the system has
// available now; 0 when neither is known.
long long image_memory_limit();

// Refuses a prepared request whose estimate (the library's, measured before
// anything runs) exceeds image_memory_limit(): throws std::invalid_argument
// naming both, as sd_prepare_request throws for a malformed request. Nothing
// is checked with a library that cannot estimate.
void sd_check_memory(const ImageRequest &r);

// One library call for a prepared request: the base64 PNG, nothing when the
// engine failed or was stopped. The caller holds the busy lock.
std::optional<std::string> sd_run(const ImageRequest &r);

// Runs an image request: the base64 PNG, empty when the engine failed.
// Throws as sd_prepare_request and sd_check_memory do. The caller holds the busy lock.
std::string sd_generate(const json &genparams);

// The image being made: the sampling steps it has finished of its step count.
// Not running (and zeros) between images, and with a library that cannot
// tell. Any thread, without the busy lock.
struct ImageProgress {
    int step, steps;
    bool running;
};
ImageProgress image_progress();
