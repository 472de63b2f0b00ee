// The diffusion UNet of SD 1.x, 2.x and SDXL on ggml: its shape read from
// the checkpoint's tensors (channels, levels, where the attention blocks are
// and how many transformer blocks each has, SDXL's label embedding), its
// weights, and one denoising evaluation. Also SDXL's vector y of the pooled
// text and the image size.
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

    // The evaluation's graph: x [w, h, 4, 1], t [1], ctx [context_dim,
    // tokens] and y [adm_dim, 1] (nullptr when adm_dim() is 0) are its
    // inputs; returns the output node.
    ggml_tensor *build(ggml_context *c, ggml_tensor *x, ggml_tensor *t, ggml_tensor *ctx, ggml_tensor *y) const;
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

  private:
    struct Block {
        bool has_res = false, has_attn = false, has_down = false, has_up = false, is_conv_in = false;
        ResBlockW res;
        TransformerW attn;
        ConvW conv; // conv_in, the down-sampler or the up-sampler
    };
    ggml_tensor *run_block(ggml_context *c, ggml_tensor *x, ggml_tensor *emb, ggml_tensor *ctx, const Block &b) const;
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
