// The image generation engine: loading its model from the settings record,
// and turning an image request into one library call with every default,
// conversion and size limit applied.
#pragma once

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

// The values an image request hands to the library, after defaults,
// conversions, clamps and the resolution limit.
struct ImageRequest {
    std::string prompt, negative_prompt;
    std::string init_image; // base64, empty for text-to-image
    double denoising_strength = 0.6, cfg_scale = 5;
    int steps = 20, width = 512, height = 512, seed = -1, clip_skip = -1;
    std::string sample_method = "k_euler_a";
};

// The library's values for an image request ("prompt", "negative_prompt",
// "init_images", "denoising_strength", "cfg_scale", "steps", "width",
// "height", "seed", "sampler_name", "clip_skip", "adapter"). Numbers may come
// as numeric text; other text in a numeric field throws std::invalid_argument
// naming the field. In clamped mode (the sdclamped setting) it prints so.
ImageRequest sd_prepare_request(const json &genparams);

// Runs an image request: the base64 PNG, empty when the engine failed.
// Throws as sd_prepare_request does. The caller holds the busy lock.
std::string sd_generate(const json &genparams);

// The image being made: the sampling steps it has finished of its step count.
// Not running (and zeros) between images, and with a library that cannot
// tell. Any thread, without the busy lock.
struct ImageProgress {
    int step, steps;
    bool running;
};
ImageProgress image_progress();
