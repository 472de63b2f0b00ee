// TAESD, the tiny approximate decoder of SD 1.x/2.x latents: a stack of 3x3
// convolutions with ReLU, residual blocks and three nearest-neighbour
// doublings, read from the published decoder file (tensor names by layer
// index: "1.weight", "3.conv.0.weight", ...). Far cheaper than the VAE, for
// when speed matters more than detail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_weights.h"
#include "ggml-backend.h"

// The decoder's file beside the program, for SD 1.x and 2.x.
constexpr const char *kTaesdFile = "taesd.safetensors";

class Taesd {
  public:
    Taesd();
    Taesd(const Taesd &) = delete;
    Taesd &operator=(const Taesd &) = delete;
    ~Taesd();

    // Reads the decoder onto `backend` (which must outlive it). False with
    // err naming the file, and where it comes from when it does not exist.
    bool load(const std::string &path, ggml_backend_t backend, std::string &err);

    // The latent [lw, lh, 4] as the UNet makes it (unscaled) to RGB: lw*8 x
    // lh*8 pixels of 3 bytes, rows top to bottom. Sides of at most 256; one
    // graph, untiled: a 128 x 128 latent (1024 pixels) needs about 2 GB.
    bool decode(const std::vector<float> &latent, int lw, int lh, std::vector<uint8_t> &rgb, std::string &err);

    // The compute buffer decode() needs for a [lw, lh] latent.
    size_t compute_bytes(int lw, int lh) const;

  private:
    static constexpr size_t kMaxNodes = 1024;
    struct Conv {
        ggml_tensor *w = nullptr, *b = nullptr; // b null: no bias
    };
    struct Step {
        enum Kind { conv_relu, block, upsample_conv, conv_out } kind;
        Conv a, b, c; // a block's three convolutions; otherwise only a
    };
    ggml_tensor *conv(ggml_context *c, ggml_tensor *x, const Conv &w) const;
    // The decoding graph of a [lw, lh] latent, its input in `in`.
    ggml_tensor *graph(ggml_context *c, int lw, int lh, ggml_tensor *&in) const;
    std::unique_ptr<Checkpoint> file_;
    std::unique_ptr<WeightSet> weights_;
    std::vector<Step> steps_;
    ggml_backend_t backend_ = nullptr;
};
