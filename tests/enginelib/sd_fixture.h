// What the image engine's tests share: the tiny checkpoints obx-tinymodel
// writes, the CPU backend, the numpy reference scripts and the comparisons
// against them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/records.h"
#include "ggml-backend.h"
#include "image/unet.h"
#include "support/test_support.h"

// The fixture checkpoints, written once per test process: SD 1.x as
// safetensors (st, with its merges table beside it) and GGUF, SD 2.x, and
// SDXL as safetensors and GGUF; the separate files of SD 3.x and Flux: a
// T5 encoder (with spiece.model beside it, and in llama.cpp's GGUF form
// with its vocabulary inside), CLIP-L and CLIP-G files, a 16-channel VAE.
struct SdFixture {
    obxtest::TempDir dir;
    std::string st, gguf, merges, sd2, sdxl, sdxl_gguf;
    std::string t5, t5_gguf, clip_l, clip_g, vae16;
    SdFixture();
};
const SdFixture &sd();

// A copy of the safetensors file `src` at `out`, its header rewritten by
// `edit` (the data kept).
std::string edited_safetensors(const std::string &src, const std::string &out,
                               const std::function<void(nlohmann::json &)> &edit);

// A safetensors file at `out` holding every tensor of each source file,
// its name given the source's prefix.
std::string combined_safetensors(const std::string &out,
                                 const std::vector<std::pair<std::string, std::string>> &files_and_prefixes);

// A load record for the image model `model` with the side files in exe_dir.
sd_load_model_inputs sd_record(const std::string &model, const std::string &exe_dir);

// A generation request through the library's C interface.
struct Request {
    std::string prompt = "a photo of a red cat", negative = "", init = "", sampler = "k_euler_a";
    int w = 64, h = 64, steps = 3, seed = 7, clip_skip = -1;
    float cfg = 5.0f, strength = 0.6f;
};
// The library's record of the request (its strings point into r).
sd_generation_inputs inputs_of(const Request &r);
// The base64 PNG the library made, or "" (with the library's reason in `why`).
std::string generate(const Request &r, std::string *why = nullptr);
// Width and height from a base64 PNG's header; {0, 0} when it is no PNG.
std::pair<int, int> png_size(const std::string &b64);

// The CPU backend with one thread, after the library has registered the
// backends (the test and the library share ggml, so registering them twice
// would list each twice).
ggml_backend_t cpu();

// Runs the numpy reference `script` (in tests/enginelib) with the arguments
// and reads the floats it wrote to out_file.
std::vector<float> run_numpy(const std::string &script, const std::vector<std::string> &args,
                             const std::string &out_file);

// An image as the references read it: channels, height, width, then the
// values. ggml's [w, h, c] with w innermost is numpy's (c, h, w) in row order.
void write_image(const std::string &path, const std::vector<float> &x, int c, int h, int w);
// Text conditioning as the references read it: tokens, width, then the values.
void write_context(const std::string &path, const std::vector<float> &ctx, int tokens, int width);

// Largest and mean absolute difference, with the reference's largest magnitude.
struct Diff {
    double worst = 0, mean = 0, scale = 0;
};
Diff compare(const std::vector<float> &out, const std::vector<float> &ref);

// Deterministic inputs, uniform in [-1, 1).
struct Uniform {
    uint64_t seed = 12345;
    float operator()() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (float)((seed >> 40) / (double)(1ull << 24) * 2.0 - 1.0);
    }
};

// n such inputs, times scale.
std::vector<float> uniform(size_t n, Uniform &rnd, float scale = 1.0f);

// The UNet of a checkpoint file on the CPU backend (a failed load fails the test).
std::unique_ptr<Unet> load_unet(const std::string &file, SdVersion version);
