// Flux.1's diffusion transformer on ggml: its shape read from the
// checkpoint's tensors (width, head size, double and single blocks, the
// guidance embedding of the distilled "dev" models), its weights, and one
// evaluation returning the flow velocity. The latent's 2x2 patches are the
// image tokens; double blocks keep separate weights for the text and image
// tokens and attend over both, single blocks run one fused stream over
// [text ‖ image]; queries and keys carry rotary positions over three axes
// (text tokens at 0; image tokens at their patch row and column).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/dit_blocks.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"

// Each stream's half of a double block.
struct FluxStreamW {
    LinearW mod;                    // SiLU, linear to 6 x width
    LinearW qkv, proj, mlp0, mlp2;
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr; // [head_dim]
};
struct FluxDoubleW {
    FluxStreamW img, txt;
};
struct FluxSingleW {
    LinearW mod, linear1, linear2; // linear1: q, k, v, then the MLP's hidden
    ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
    int mlp = 0;
};

// The rotary angles' cosines and sines [head_dim / 2, tokens] of `txt`
// text tokens (all at position 0) then an ph x pw grid of image patches,
// row by row: each axis's pairs turn by position x theta^(-2j / axis_dim)
// (theta 10000), the axes' pairs one after another.
void flux_rope_tables(int txt, int ph, int pw, const int axes[3], std::vector<float> &cos_t, std::vector<float> &sin_t);
// Rotates each head's value pairs (2j, 2j + 1) of x [dim, tokens, 1] by
// the angles whose cosines and sines are cos_t, sin_t [head_dim / 2, tokens].
ggml_tensor *flux_rope(ggml_context *c, ggml_tensor *x, int heads, ggml_tensor *cos_t, ggml_tensor *sin_t);
// The blocks: img [width, image tokens, 1], txt [width, text tokens, 1],
// vec_silu the SiLU of the conditioning vector [width, 1].
void flux_double_block(ggml_context *c, const FluxDoubleW &b, int heads, ggml_tensor *vec_silu, ggml_tensor *cos_t,
                       ggml_tensor *sin_t, ggml_tensor *&img, ggml_tensor *&txt);
// x: [width, text + image tokens, 1].
ggml_tensor *flux_single_block(ggml_context *c, const FluxSingleW &b, int heads, ggml_tensor *vec_silu,
                               ggml_tensor *cos_t, ggml_tensor *sin_t, ggml_tensor *x);

class FluxDit {
  public:
    // Reads the DiT, named bare or under model.diffusion_model., onto `backend`.
    bool load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, const WeightOptions &opts = {});

    // The velocity at noise level sigma (in [0, 1]) of a latent [w, h,
    // in_channels / 4] (w, h even) under the text states context
    // [context_dim, tokens] and the pooled vector y (vec_dim values);
    // guidance (the distilled scale, used when has_guidance()) as the model
    // takes it (3.5 is usual). The result has the latent's shape.
    bool eval(const std::vector<float> &latent, int w, int h, float sigma, const std::vector<float> &context,
              int tokens, const std::vector<float> &y, float guidance, std::vector<float> &out, std::string &err);
    // The compute buffer of an evaluation of a [w, h] latent under `tokens` tokens; 0 when the sides do not suit.
    size_t compute_bytes(int w, int h, int tokens) const;

    // The graph: img [in_channels, image tokens, 1] (patchify, channel
    // first), txt [context_dim, tokens, 1], t and g [1] (1000 sigma, 1000
    // guidance; g may be null without the guidance embedding), y [vec_dim, 1],
    // cos_t and sin_t as flux_rope_tables makes them; returns the output
    // tokens [in_channels, image tokens, 1] in the same order as img.
    ggml_tensor *build(ggml_context *c, ggml_tensor *img, ggml_tensor *txt, ggml_tensor *t, ggml_tensor *g,
                       ggml_tensor *y, ggml_tensor *cos_t, ggml_tensor *sin_t) const;
    static constexpr size_t kMaxNodes = 32768;

    int width() const { return width_; }
    int heads() const { return heads_; }
    int head_dim() const { return width_ / heads_; }
    // The latent's channels (a quarter of the image tokens' width).
    int latent_channels() const { return in_ch_ / 4; }
    int context_dim() const { return context_dim_; }
    int vec_dim() const { return vec_dim_; }
    bool has_guidance() const { return guidance_.in.w != nullptr; }
    const int *axes() const { return axes_; }
    const FluxDoubleW &double_block(int i) const { return double_[i]; }
    const FluxSingleW &single_block(int i) const { return single_[i]; }
    int double_blocks() const { return (int)double_.size(); }
    int single_blocks() const { return (int)single_.size(); }
    void release_buffer() { buffer_.release(); }

  private:
    bool shape_ok(int w, int h, std::string &err) const;
    std::unique_ptr<WeightSet> weights_;
    ggml_backend_t backend_ = nullptr;
    GraphBuffer buffer_;
    LinearW img_in_, txt_in_, final_ada_, final_out_;
    TimeEmbedW time_, vector_, guidance_;
    std::vector<FluxDoubleW> double_;
    std::vector<FluxSingleW> single_;
    int width_ = 0, heads_ = 0, in_ch_ = 0, context_dim_ = 0, vec_dim_ = 0;
    int axes_[3] = {0, 0, 0};
};
