// Building blocks of the diffusion UNet as ggml graph pieces over weights
// from a WeightSet. Images are ggml tensors of [width, height, channels, batch].
#pragma once

#include <string>

#include "ggml.h"
#include "sd_weights.h"

struct NormW {
    ggml_tensor *w = nullptr, *b = nullptr;
};
struct ConvW {
    ggml_tensor *w = nullptr, *b = nullptr; // kernel [k, k, in, out]
};
struct LinearW {
    ggml_tensor *w = nullptr, *b = nullptr; // [in, out]
};

// The resnet block: GroupNorm, SiLU, 3x3 conv; plus the timestep embedding
// (SiLU, linear) per channel; GroupNorm, SiLU, 3x3 conv; added to the input,
// through a 1x1 conv when the channel count changes.
struct ResBlockW {
    NormW in_norm, out_norm;
    ConvW in_conv, out_conv, skip; // skip.w null when in == out
    LinearW emb;
};

// Asks for the block's weights under `prefix` (e.g. "model.diffusion_model.input_blocks.1.0").
ResBlockW load_resblock(WeightSet &ws, const std::string &prefix, int in, int out, int emb_dim);

// GroupNorm with 32 groups (eps 1e-5) and its per-channel scale and shift.
ggml_tensor *group_norm(ggml_context *c, ggml_tensor *x, const NormW &n);
ggml_tensor *conv2d(ggml_context *c, ggml_tensor *x, const ConvW &w, int stride, int pad);
// x: [w, h, in, n]; emb: [emb_dim, n]; result [w, h, out, n].
ggml_tensor *resblock(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, const ResBlockW &r);
