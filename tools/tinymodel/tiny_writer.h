// The tensor list every tiny image checkpoint is made of, the writer that
// fills it with random values in the real files' element types, and the
// safetensors and GGUF files written from it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "rng.h"

struct Tensor {
    std::string name, dtype;
    std::vector<int64_t> shape; // outermost first, as PyTorch writes it
    std::vector<uint8_t> bytes;
};

struct Writer {
    Rng rng{0x5d1ull};
    std::vector<Tensor> out;
    // SD 2.x projects in and out of its transformers with linear layers,
    // SD 1.x with 1x1 convolutions.
    bool linear_proj = false;

    void add(const std::string &name, const std::string &dtype, std::vector<int64_t> shape, float scale,
             float offset = 0.0f) {
        Tensor t{name, dtype, std::move(shape), {}};
        int64_t n = 1;
        for (int64_t d : t.shape) n *= d;
        for (int64_t i = 0; i < n; i++) {
            const float v = offset + scale * rng.normal();
            if (dtype == "F32") {
                put(t, &v, 4);
            } else if (dtype == "F16") {
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                put(t, &h, 2);
            } else { // BF16
                const ggml_bf16_t h = ggml_fp32_to_bf16(v);
                put(t, &h, 2);
            }
        }
        out.push_back(std::move(t));
    }
    static void put(Tensor &t, const void *p, size_t n) {
        const auto *b = (const uint8_t *)p;
        t.bytes.insert(t.bytes.end(), b, b + n);
    }
    void norm(const std::string &p, int c) {
        add(p + ".weight", "F32", {c}, 0.1f, 1.0f);
        add(p + ".bias", "F32", {c}, 0.1f);
    }
    void linear(const std::string &p, int n_out, int n_in, bool bias = true) {
        add(p + ".weight", "F16", {n_out, n_in}, 1.0f / std::sqrt((float)n_in));
        if (bias) add(p + ".bias", "F32", {n_out}, 0.05f);
    }
    void conv(const std::string &p, int n_out, int n_in, int k) {
        add(p + ".weight", "F16", {n_out, n_in, k, k}, 1.0f / std::sqrt((float)(n_in * k * k)));
        add(p + ".bias", "F32", {n_out}, 0.05f);
    }
};

// A safetensors file of the tensors; false when it cannot be written.
bool write_safetensors(const char *path, const std::vector<Tensor> &ts);
// A GGUF file of the tensors (named as sd_gguf_name shortens them, the id
// lists dropped) with the CLIP merges table when there is one; each 2-D f16
// tensor whose rows are whole blocks of `matrices` is stored quantized to it
// (GGML_TYPE_COUNT: none).
bool write_gguf(const char *path, const std::vector<Tensor> &ts, const std::vector<std::string> &merges,
                ggml_type matrices = GGML_TYPE_COUNT);
// write_safetensors as an exit status, saying what failed.
int write_safetensors_file(const char *path, const std::vector<Tensor> &ts);
