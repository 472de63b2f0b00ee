// What the diffusion transformers (SD3's MMDiT, Flux's DiT) share: latents
// cut into 2x2 patches as tokens and put back, adaLN modulation chunks,
// LayerNorm without affine, per-head RMS norms of queries and keys, the
// tanh-GELU MLP, and splitting a fused q/k/v projection. Token sequences
// are ggml tensors of [width, tokens, batch].
#pragma once

#include <string>
#include <vector>

#include "image/unet_blocks.h"
#include "ggml.h"

// The tokens of a latent [w, h, ch] (ggml order, w innermost; w and h even)
// cut into 2x2 patches, row by row of patches: [4 ch, (h/2) (w/2)]. Each
// token's values are ordered channel, patch row, patch column (a 2x2
// stride-2 convolution's kernel order) when channel_first, else patch row,
// patch column, channel.
std::vector<float> patchify(const std::vector<float> &latent, int w, int h, int ch, bool channel_first);
// The inverse: the latent [w, h, ch] of such tokens.
std::vector<float> unpatchify(const std::vector<float> &tokens, int w, int h, int ch, bool channel_first);

// Chunk i of `parts` equal chunks of an adaLN vector [parts d, n], shaped
// [d, 1, n] to broadcast over tokens.
ggml_tensor *dit_chunk(ggml_context *c, ggml_tensor *mod, int i, int parts);
// LayerNorm without affine (eps 1e-6), then x (1 + scale) + shift; x [d, tokens, n].
ggml_tensor *dit_modulate(ggml_context *c, ggml_tensor *x, ggml_tensor *shift, ggml_tensor *scale);
// x + gate y (gate [d, 1, n]).
ggml_tensor *dit_gated_add(ggml_context *c, ggml_tensor *x, ggml_tensor *gate, ggml_tensor *y);
// RMS norm (eps 1e-6) of each head's values of x [dim, tokens, n], times scale [head_dim].
ggml_tensor *head_rms_norm(ggml_context *c, ggml_tensor *x, int heads, ggml_tensor *scale);
// fc2(GELU(fc1(x))), the tanh form of GELU.
ggml_tensor *gelu_mlp(ggml_context *c, ggml_tensor *x, const LinearW &fc1, const LinearW &fc2);
// Rows [first, first + n) of x [width, tokens, batch] along `dim` (0: the
// values, 1: the tokens), made contiguous.
ggml_tensor *dit_part(ggml_context *c, ggml_tensor *x, int dim, int64_t first, int64_t n);
