// The CLIP text transformer of the image models on ggml: token and position
// embeddings, pre-norm self-attention layers with a causal mask, and the
// final layer norm. Reads the SD 1.x layout (CLIP ViT-L, quick GELU) and the
// SD 2.x layout (OpenCLIP ViT-H, GELU, fused q/k/v).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "sd_checkpoint.h"
#include "sd_weights.h"

struct ClipTextConfig {
    int vocab = 0, width = 0, layers = 0, heads = 0, positions = 0;
    bool quick_gelu = true;
};

class ClipTextModel {
  public:
    ClipTextModel() = default;
    ClipTextModel(const ClipTextModel &) = delete;
    ClipTextModel &operator=(const ClipTextModel &) = delete;
    ~ClipTextModel();

    // Reads the encoder of an SD 1.x or 2.x checkpoint onto `backend`, which
    // must outlive the model. f16 matrices stay f16; f32 and bf16 become f32
    // (unless opts quantize them; opts may also merge a LoRA).
    bool load(const Checkpoint &ck, SdVersion version, ggml_backend_t backend, std::string &err,
              const WeightOptions &opts = {});

    // Hidden states of one window of config().positions ids, row by row
    // (positions × width floats). clip_skip 1 takes the last layer, 2 the one
    // before, and so on (clamped to the layers there are); the final layer
    // norm applies in every case, as the models were trained with it.
    bool encode(const std::vector<int32_t> &ids, int clip_skip, std::vector<float> &out, std::string &err);

    const ClipTextConfig &config() const { return cfg_; }

  private:
    struct Layer {
        ggml_tensor *ln1_w, *ln1_b, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
        ggml_tensor *ln2_w, *ln2_b, *fc1_w, *fc1_b, *fc2_w, *fc2_b;
    };
    ClipTextConfig cfg_;
    ggml_backend_t backend_ = nullptr;
    std::unique_ptr<WeightSet> weights_;
    ggml_tensor *tok_ = nullptr, *pos_ = nullptr, *lnf_w_ = nullptr, *lnf_b_ = nullptr;
    std::vector<Layer> layers_;
};
