// Building blocks of the diffusion UNet as ggml graph pieces over weights
// from a WeightSet. Images are ggml tensors of [width, height, channels, batch].
#pragma once

#include <string>
#include <vector>

#include "image/sd_weights.h"
#include "ggml.h"

struct NormW {
    ggml_tensor *w = nullptr, *b = nullptr;
};
struct ConvW {
    ggml_tensor *w = nullptr, *b = nullptr; // kernel [k, k, in, out]
};
struct LinearW {
    ggml_tensor *w = nullptr, *b = nullptr; // [in, out]; b may be null (no bias)
};
// A linear layer's weight and (when bias) its bias under `prefix`.
LinearW load_linear(WeightSet &ws, const std::string &prefix, int in, int out, bool bias = true);
// x: [in, tokens, ...]; result [out, tokens, ...].
ggml_tensor *linear(ggml_context *c, ggml_tensor *x, const LinearW &l);

// The resnet block: GroupNorm, SiLU, 3x3 conv; plus the timestep embedding
// (SiLU, linear) per channel; GroupNorm, SiLU, 3x3 conv; added to the input,
// through a 1x1 conv when the channel count changes. The VAE's blocks have
// no timestep embedding (emb.w null) and norms of eps 1e-6.
struct ResBlockW {
    NormW in_norm, out_norm;
    ConvW in_conv, out_conv, skip; // skip.w null when in == out
    LinearW emb;
    float eps = 1e-5f;
};

// The spatial transformer: GroupNorm (eps 1e-6), projection in (a 1x1 conv
// for SD 1.x, linear for SD 2.x and SDXL), transformer blocks over the
// pixels as tokens (one for SD 1.x and 2.x, several in SDXL; each
// self-attention, cross-attention to the text conditioning, GEGLU
// feed-forward, each after a LayerNorm and added back), projection out,
// added to the input.
struct AttnW {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr; // no biases
    LinearW out;
};
struct TransformerBlockW {
    NormW norm1, norm2, norm3;
    AttnW attn1, attn2;
    LinearW ff_in, ff_out; // ff_in: [c, 8c], value then gate halves
};
struct TransformerW {
    NormW norm;
    ConvW proj_in, proj_out; // kernels [1, 1, c, c] or, when linear, [c, c]
    bool linear = false;
    std::vector<TransformerBlockW> blocks;
    int heads = 1;
};

// Asks for the block's weights under `prefix` (e.g. "model.diffusion_model.input_blocks.1.0").
ResBlockW load_resblock(WeightSet &ws, const std::string &prefix, int in, int out, int emb_dim);

// GroupNorm with 32 groups and its per-channel scale and shift (the resnet
// blocks use eps 1e-5, the attention blocks 1e-6).
ggml_tensor *group_norm(ggml_context *c, ggml_tensor *x, const NormW &n, float eps = 1e-5f);
ggml_tensor *conv2d(ggml_context *c, ggml_tensor *x, const ConvW &w, int stride, int pad);
// x: [w, h, in, n]; emb: [emb_dim, n] (nullptr without an embedding); result [w, h, out, n].
ggml_tensor *resblock(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, const ResBlockW &r);

// As many blocks as the checkpoint has (transformer_blocks.0, .1, ...; at
// least the first).
TransformerW load_transformer(WeightSet &ws, const std::string &prefix, int c, int context_dim, bool linear, int heads);
// x: [w, h, c, n]; context: [context_dim, tokens, n]; result [w, h, c, n].
// context_mask ([tokens, 1, 1, n] f32, 0 or -inf; nullptr for all) marks the
// tokens each batch entry's cross-attention sees, when the entries'
// conditionings have different lengths.
ggml_tensor *spatial_transformer(ggml_context *c, ggml_tensor *x, ggml_tensor *context, const TransformerW &t,
                                 ggml_tensor *context_mask = nullptr);

// Down-sampling: a 3x3 conv with stride 2. Up-sampling: nearest-neighbour
// doubling, then a 3x3 conv.
ConvW load_conv(WeightSet &ws, const std::string &prefix, int in, int out, int k);
NormW load_norm(WeightSet &ws, const std::string &prefix, int channels);
ggml_tensor *downsample(ggml_context *c, ggml_tensor *x, const ConvW &w);
ggml_tensor *upsample(ggml_context *c, ggml_tensor *x, const ConvW &w);

// The timestep embedding: sinusoids of the step (cosines, then sines, over
// periods up to 10000) through linear, SiLU, linear. SDXL's label embedding
// is the same MLP (under label_emb.0) over its vector y, without the
// sinusoids; `channels` is then y's width.
struct TimeEmbedW {
    LinearW in, out;
    int channels = 0;
};
TimeEmbedW load_time_embed(WeightSet &ws, const std::string &prefix, int channels, int emb_dim);
// timesteps: [n] f32; result [emb_dim, n].
ggml_tensor *time_embedding(ggml_context *c, ggml_tensor *timesteps, const TimeEmbedW &t);
// y: [channels, n]; result [emb_dim, n].
ggml_tensor *label_embedding(ggml_context *c, ggml_tensor *y, const TimeEmbedW &t);
