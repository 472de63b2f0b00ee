// The diffusion UNet of SD 1.x, 2.x and SDXL on ggml: its shape read from
// the checkpoint's tensors (channels, levels, where the attention blocks are
// and how many transformer blocks each has, SDXL's label embedding), its
// weights, and one denoising evaluation (for guidance, of a batch of two).
// Also SDXL's vector y of the pooled text and the image size.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"
#include "image/unet_blocks.h"

class Unet {
  public:
    // Reads the UNet of an SD 1.x, 2.x or SDXL checkpoint onto `backend`
    // (quantized and with a LoRA merged as opts say).
    bool load(const Checkpoint &ck, SdVersion version, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});

    // One evaluation: the latent ([w, h, 4], w and h multiples of
    // 2^(levels - 1)), the timestep, the conditioning ([context_dim,
    // tokens]) and, for SDXL, the vector y of adm_dim() values (sdxl_vector;
    // empty for the others); the result has the latent's shape.
    bool eval(const std::vector<float> &latent, int w, int h, float timestep, const std::vector<float> &context,
              int tokens, std::vector<float> &out, std::string &err, const std::vector<float> &y = {});

    // A conditioning: [context_dim, tokens] and SDXL's vector y (empty for the others).
    struct Cond {
        const std::vector<float> &context;
        int tokens;
        const std::vector<float> &y;
    };
    // Classifier-free guidance in one evaluation: the latent under the
    // prompt's and the negative prompt's conditioning as a batch of two (the
    // shorter conditioning padded, its padding masked out of the
    // cross-attention), combined in the same graph: out = uncond + cfg *
    // (cond - uncond), of the latent's shape.
    bool eval_guided(const std::vector<float> &latent, int w, int h, float timestep, const Cond &cond,
                     const Cond &uncond, float cfg, std::vector<float> &out, std::string &err);

    // The compute buffer an evaluation of a [w, h] latent under `tokens`
    // tokens of conditioning needs (guided: eval_guided's with a context
    // mask, the larger case), as the graph allocator lays it out; 0 when the
    // sides do not suit the UNet.
    size_t compute_bytes(int w, int h, int tokens, bool guided) const;

    // The evaluation's graph: x [w, h, 4, n], t [1], ctx [context_dim,
    // tokens, n] and y [adm_dim, n] (nullptr when adm_dim() is 0) are its
    // inputs, and context_mask ([tokens, 1, 1, n] of 0 or -inf, or nullptr)
    // the conditioning tokens each batch entry attends to; returns the
    // output node [w, h, 4, n].
    ggml_tensor *build(ggml_context *c, ggml_tensor *x, ggml_tensor *t, ggml_tensor *ctx, ggml_tensor *y,
                       ggml_tensor *context_mask = nullptr) const;
    // Nodes an evaluation's graph needs at most.
    static constexpr size_t kMaxNodes = 16384;
    int context_dim() const { return context_dim_; }
    // The channels of its first level (320 in SD 1.x): the width of the model.
    int channels() const { return channels_; }
    int levels() const { return levels_; }
    // The width of SDXL's vector y; 0 for SD 1.x and 2.x, which take none.
    int adm_dim() const { return adm_dim_; }
    // Evaluations keep their compute buffer for the next one; this frees it
    // (after the last step of a request).
    void release_buffer() { buffer_.release(); }
    // The compute buffer kept from the last evaluation (0 once released).
    size_t buffer_bytes() const { return buffer_.bytes(); }

  private:
    struct Block {
        bool has_res = false, has_attn = false, has_down = false, has_up = false, is_conv_in = false;
        ResBlockW res;
        TransformerW attn;
        ConvW conv; // conv_in, the down-sampler or the up-sampler
    };
    ggml_tensor *run_block(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, ggml_tensor *ctx, ggml_tensor *mask,
                           const Block &b) const;
    // The inputs of a graph made by graph().
    struct Inputs {
        ggml_tensor *x = nullptr, *t = nullptr, *ctx = nullptr, *y = nullptr, *mask = nullptr;
    };
    // An evaluation of a batch of `batch` (1, or 2 combined with cfg) over
    // `tokens` tokens of conditioning (masked: with a context mask).
    ggml_tensor *graph(ggml_context *c, int w, int h, int tokens, int batch, bool masked, float cfg,
                       Inputs &in) const;
    // Whether a loaded UNet takes a [w, h] latent (and inputs_ok); err says what it takes.
    bool shape_ok(int w, int h, bool inputs_ok, std::string &err) const;
    bool run(const std::vector<float> &latent, int w, int h, float timestep, const std::vector<const Cond *> &conds,
             float cfg, std::vector<float> &out, std::string &err);
    std::unique_ptr<WeightSet> weights_;
    ggml_backend_t backend_ = nullptr;
    GraphBuffer buffer_; // kept over the steps of a request
    TimeEmbedW time_, label_; // label_ only when adm_dim_ > 0
    std::vector<Block> input_, middle_, output_;
    NormW out_norm_;
    ConvW out_conv_;
    int channels_ = 0, context_dim_ = 0, levels_ = 1, adm_dim_ = 0;
};

// SDXL's vector y for an image of width x height pixels: the pooled text
// vector, then six sinusoid embeddings (cosines, then sines, as for the
// timestep), each (adm_dim - pooled.size()) / 6 wide, of the original size
// (height, width), the crop's top-left corner (0, 0) and the target size
// (height, width); original and target are the image's own size. Empty when
// adm_dim leaves no even width for the sinusoids.
std::vector<float> sdxl_vector(const std::vector<float> &pooled, int width, int height, int adm_dim);
