// The image models' CLIP text encoder on ggml (not the vision projector's CLIP
// image encoder, which is mtmd's): token and position embeddings, pre-norm
// self-attention layers with a causal mask, and the final layer norm. Reads the
// Hugging Face layout of CLIP ViT-L (quick GELU; SD 1.x's encoder and SDXL's
// first) and the OpenCLIP layout (GELU, fused q/k/v; SD 2.x's ViT-H and SDXL's
// bigG, whose text projection makes the pooled text vector SDXL's UNet also
// takes), in a checkpoint or in a file of its own (SD 3.x's and Flux's
// CLIP-L and CLIP-G, in either layout; a Hugging Face file's projection is
// a linear layer, text_projection.weight).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_weights.h"
#include "ggml-backend.h"
#include "ggml.h"

struct ClipTextConfig {
    int vocab = 0, width = 0, layers = 0, heads = 0, positions = 0;
    int proj = 0; // width of the pooled vector (SDXL's bigG), 0 for the encoders without one
    bool quick_gelu = true;
};

// Where a checkpoint keeps a text encoder, and in which layout:
// sd1   cond_stage_model.transformer.text_model.*  (CLIP ViT-L)
// sd2   cond_stage_model.model.*                   (OpenCLIP ViT-H)
// sdxl_l conditioner.embedders.0.transformer.text_model.*  (CLIP ViT-L)
// sdxl_g conditioner.embedders.1.model.*           (OpenCLIP bigG, with text_projection)
enum class ClipLayout { sd1, sd2, sdxl_l, sdxl_g };

// Where an encoder's tensors are: the prefix of its names, its layout, and
// the tensor of its pooled-output projection (empty: none read).
struct ClipSource {
    std::string prefix;
    bool openclip = false;
    bool quick_gelu = true; // CLIP ViT-L's activation; OpenCLIP's models (bigG in either layout) use GELU
    std::string projection;
    // The projection is a Hugging Face linear layer ([proj, width] in
    // PyTorch order) rather than OpenCLIP's matrix ([width, proj]).
    bool linear_projection = false;
};
ClipSource clip_source(ClipLayout layout);
// The CLIP-L (bigG false) or CLIP-G encoder of a checkpoint or of a file
// holding one, wherever it is: SD3's text_encoders.clip_l / clip_g, a
// Hugging Face file's text_model.*, SDXL's names, or bare OpenCLIP names
// for G. False when the file has none.
bool find_clip_source(const Checkpoint &ck, bool bigg, ClipSource &src);

class ClipTextModel {
  public:
    ClipTextModel() = default;
    ClipTextModel(const ClipTextModel &) = delete;
    ClipTextModel &operator=(const ClipTextModel &) = delete;
    ~ClipTextModel();

    // Reads the encoder at `layout` onto `backend`, which must outlive the
    // model. f16 matrices stay f16; f32 and bf16 become f32 (unless opts
    // quantize them; opts may also merge a LoRA). sdxl_g also reads
    // text_projection, kept unquantized.
    bool load(const Checkpoint &ck, ClipLayout layout, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});
    // The same from any source.
    bool load(const Checkpoint &ck, const ClipSource &src, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});
    // The one encoder of an SD 1.x or 2.x checkpoint; SDXL has two, loaded
    // by layout.
    bool load(const Checkpoint &ck, SdVersion version, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});

    // Hidden states of one window of config().positions ids, row by row
    // (positions × width floats). clip_skip 1 takes the last layer, 2 the one
    // before, and so on (clamped to the layers there are); the final layer
    // norm applies in every case, as the models were trained with it.
    bool encode(const std::vector<int32_t> &ids, int clip_skip, std::vector<float> &out, std::string &err);

    // SDXL's and SD3's use, in one graph: `hidden` as encode() gives it but
    // WITHOUT the final layer norm (clip_skip 1 is the last layer's raw
    // output); and, when `pooled` is given, the pooled vector (config().proj
    // floats): all layers, the final norm, the row of the first end token
    // (the first of the largest id), times text_projection. Asking for it of
    // an encoder without a projection is an error, unless `raw_pooled` asks
    // for the row itself (config().width floats; Flux's use of CLIP-L).
    bool encode_sdxl(const std::vector<int32_t> &ids, int clip_skip, std::vector<float> &hidden,
                     std::vector<float> *pooled, std::string &err, bool raw_pooled = false);

    const ClipTextConfig &config() const { return cfg_; }

  private:
    struct Layer {
        ggml_tensor *ln1_w, *ln1_b, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
        ggml_tensor *ln2_w, *ln2_b, *fc1_w, *fc1_b, *fc2_w, *fc2_b;
    };
    // One graph for encode and encode_sdxl: the hidden states of the layer
    // clip_skip names, with or without the final norm, and the pooled
    // vector when asked for.
    bool forward(const std::vector<int32_t> &ids, int clip_skip, bool final_norm, std::vector<float> &hidden,
                 std::vector<float> *pooled, bool project, std::string &err);
    ClipTextConfig cfg_;
    ggml_backend_t backend_ = nullptr;
    std::unique_ptr<WeightSet> weights_;
    ggml_tensor *tok_ = nullptr, *pos_ = nullptr, *lnf_w_ = nullptr, *lnf_b_ = nullptr;
    // OpenCLIP's [proj, width] in ggml order (pooled = x_eos as a row times
    // the [width, proj] matrix), or a linear layer's [width, proj].
    ggml_tensor *proj_ = nullptr;
    bool linear_proj_ = false;
    std::vector<Layer> layers_;
};
