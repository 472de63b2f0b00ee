// A LoRA file for a diffusion checkpoint (safetensors, kohya naming:
// "lora_unet_<UNet path with _>", the path as the checkpoint or as diffusers
// names it, and "lora_te_<CLIP text model path with _>" (SDXL: "lora_te1_"
// for CLIP-L, "lora_te2_" for OpenCLIP bigG), each module with
// ".lora_up.weight", ".lora_down.weight" and an optional ".alpha"), matched
// to the checkpoint's tensors and merged into them as a WeightSet reads them:
// W += multiplier * (alpha / rank) * up @ down, with convolution kernels
// flattened per output channel. LyCORIS kinds (LoHa, LoKr, Tucker factors)
// are refused.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/sd_checkpoint.h"
#include "image/sd_weights.h"

class Lora : public TensorMerge {
  public:
    // Opens the file and matches its modules to the tensors of `ck`. False
    // with err when the file is unreadable, a module is incomplete or does
    // not fit its tensor, or no module names a tensor of the checkpoint;
    // modules naming unknown tensors are otherwise skipped, counted and logged.
    bool load(const std::string &path, const Checkpoint &ck, float multiplier, std::string &err);

    // Whether merge() changes the checkpoint tensor `name` (never with multiplier 0).
    bool touches(const std::string &name) const override;
    // Adds the deltas of the modules naming `name` to w, all of that
    // tensor's values in f32 as the checkpoint holds them (outermost
    // dimension first). False with err when the LoRA file cannot be read.
    bool merge(const std::string &name, std::vector<float> &w, std::string &err) const override;

    int matched() const { return matched_; }
    const std::vector<std::string> &unmatched() const { return unmatched_; }

  private:
    struct Delta {
        std::string module;
        int64_t out = 0, rank = 0, cols = 0; // up [out, rank], down [rank, cols]
        int64_t first = 0;                   // where the rows start in the tensor (q, k, v of a fused projection)
        float scale = 1.0f;                  // multiplier * alpha / rank
    };
    std::unique_ptr<Checkpoint> file_;
    std::map<std::string, std::vector<Delta>> deltas_; // by checkpoint tensor name
    std::vector<std::string> unmatched_;
    int matched_ = 0;
    float multiplier_ = 1.0f;
};
