// SD 3.x's diffusion transformer (MMDiT) on ggml: its shape read from the
// checkpoint's tensors (depth = joint blocks, width, the position table's
// size, SD 3.5's q/k RMS norms and MMDiT-X's second image attention where
// the blocks have them), its weights, and one evaluation returning the
// flow velocity. Each joint block modulates the text and image streams by
// the timestep and pooled-text vector (adaLN-Zero) and attends over [text ‖
// image] tokens together; the last block's text side only feeds that
// attention.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/dit_blocks.h"
#include "image/sd_checkpoint.h"
#include "image/sd_graph.h"
#include "image/sd_weights.h"

// One stream's half of a joint block.
struct MmditStreamW {
    LinearW ada;            // adaLN: SiLU, linear to mods x width
    int mods = 6;           // 6; 2 for a pre-only text side; 9 with attn2
    LinearW qkv, proj;      // proj.w null when pre-only
    ggml_tensor *ln_q = nullptr, *ln_k = nullptr; // [head_dim] (SD 3.5), else null
    LinearW fc1, fc2;       // null when pre-only
    // MMDiT-X: a self-attention over the image tokens alone.
    bool attn2 = false;
    LinearW qkv2, proj2;
    ggml_tensor *ln_q2 = nullptr, *ln_k2 = nullptr;
    bool pre_only() const { return mods == 2; }
};
struct JointBlockW {
    MmditStreamW context, x;
};

// One joint block: context [width, text tokens, n], x [width, image
// tokens, n], c_silu the SiLU of the conditioning vector [width, n].
// Updates x, and context (nullptr after a pre-only block).
void joint_block(ggml_context *c, const JointBlockW &b, int heads, ggml_tensor *c_silu, ggml_tensor *&context,
                 ggml_tensor *&x);

class Mmdit {
  public:
    // Reads the MMDiT under model.diffusion_model. onto `backend`.
    bool load(const Checkpoint &ck, ggml_backend_t backend, std::string &err, const WeightOptions &opts = {});

    // A conditioning: [context_dim, tokens] and the pooled vector y of adm_dim values.
    struct Cond {
        const std::vector<float> &context;
        int tokens;
        const std::vector<float> &y;
    };
    // The velocity at noise level sigma (in [0, 1]; the model's timestep is
    // 1000 sigma) of a latent [w, h, in_channels] (w, h even, at most twice
    // the position table's side); the result has the latent's shape.
    bool eval(const std::vector<float> &latent, int w, int h, float sigma, const Cond &cond, std::vector<float> &out,
              std::string &err);
    // Classifier-free guidance: uncond + cfg (cond - uncond), the two in one
    // batch when their token counts agree.
    bool eval_guided(const std::vector<float> &latent, int w, int h, float sigma, const Cond &cond,
                     const Cond &uncond, float cfg, std::vector<float> &out, std::string &err);
    // The compute buffer an evaluation of a [w, h] latent under `tokens`
    // tokens of conditioning needs (guided: a batch of two); 0 when the
    // sides do not suit the model.
    size_t compute_bytes(int w, int h, int tokens, bool guided) const;

    // The evaluation's graph: x the patch tokens [4 in_channels, (h/2)
    // (w/2), n] (patchify, channel first), t [n] timesteps, ctx
    // [context_dim, tokens, n], y [adm_dim, n]; returns the output tokens
    // [4 in_channels, (h/2) (w/2), n] (patch row, column, then channel).
    ggml_tensor *build(ggml_context *c, ggml_tensor *x, int w, int h, ggml_tensor *t, ggml_tensor *ctx,
                       ggml_tensor *y) const;
    static constexpr size_t kMaxNodes = 16384;

    int depth() const { return (int)blocks_.size(); }
    int width() const { return width_; }
    int heads() const { return heads_; }
    int in_channels() const { return in_ch_; }
    int context_dim() const { return context_dim_; }
    int adm_dim() const { return adm_dim_; }
    // The position table's side in patches.
    int pos_side() const { return pos_side_; }
    const JointBlockW &block(int i) const { return blocks_[i]; }
    void release_buffer() { buffer_.release(); }

  private:
    bool shape_ok(int w, int h, std::string &err) const;
    bool run(const std::vector<float> &latent, int w, int h, float sigma, const std::vector<const Cond *> &conds,
             std::vector<std::vector<float>> &outs, std::string &err);
    std::unique_ptr<WeightSet> weights_;
    ggml_backend_t backend_ = nullptr;
    GraphBuffer buffer_;
    ggml_tensor *patch_w_ = nullptr, *patch_b_ = nullptr, *pos_ = nullptr;
    TimeEmbedW t_emb_, y_emb_;
    LinearW context_in_, final_ada_, final_out_;
    std::vector<JointBlockW> blocks_;
    int width_ = 0, heads_ = 0, in_ch_ = 0, out_ch_ = 0, context_dim_ = 0, adm_dim_ = 0, pos_side_ = 0;
};
