// Helpers shared by the image engine's tests: the CPU backend, the numpy
// reference scripts beside the tests, edited copies of fixture files and
// deterministic inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "ggml-backend.h"

namespace sdtest {

// The CPU backend with one thread, after the engine library has registered
// the backends (the test and the library share ggml, so registering them
// twice would list each twice).
ggml_backend_t cpu();

// Runs tests/enginelib/`script` with Debian's python3 and the arguments, and
// reads the float32 values it wrote to out_file.
std::vector<float> run_numpy(const std::string &script, const std::vector<std::string> &args, const std::string &out_file);

// An image as the references read it: channels, height, width, then the
// values. ggml's [w, h, c] with w innermost is numpy's (c, h, w) in row order.
void write_image(const std::string &path, const std::vector<float> &x, int c, int h, int w);

// A copy of the safetensors file `src` at `out`, its header rewritten by `edit`.
std::string edited_safetensors(const std::string &src, const std::string &out,
                               const std::function<void(nlohmann::json &)> &edit);

// Deterministic inputs, uniform in [-1, 1).
struct Uniform {
    uint64_t seed = 12345;
    float operator()() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return (float)((seed >> 40) / (double)(1ull << 24) * 2.0 - 1.0);
    }
};

} // namespace sdtest
