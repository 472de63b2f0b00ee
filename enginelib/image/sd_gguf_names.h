// Tensor names of diffusion checkpoints in GGUF form. ggml keeps at most 63
// bytes of a tensor name, and the names of these checkpoints run longer, so a
// GGUF checkpoint stores each name with the long common parts abbreviated by
// this one table; the reader expands them back. Shared by the checkpoint
// reader and obx-tinymodel, which writes such files.
#pragma once

#include <string>
#include <string_view>

namespace sd_gguf_detail {
struct Abbrev {
    std::string_view full, shorter;
    bool prefix; // only at the start of a name, else anywhere
};
inline constexpr Abbrev kAbbrev[] = {
    {"cond_stage_model.transformer.text_model.", "te.", true},
    {"cond_stage_model.model.", "te2x.", true},
    {"conditioner.embedders.0.transformer.text_model.", "tel.", true},
    {"conditioner.embedders.1.model.", "teg.", true},
    {"model.diffusion_model.", "unet.", true},
    {"first_stage_model.", "vae.", true},
    {".transformer_blocks.", ".tb.", false},
    {"text_encoders.clip_l.transformer.", "tel3.", true},
    {"text_encoders.clip_g.transformer.", "teg3.", true},
    {"text_encoders.t5xxl.transformer.", "t5.", true},
    {".SelfAttention.", ".SA.", false},
    {".DenseReluDense.", ".DRD.", false},
};

inline std::string swap(std::string name, bool shorten) {
    for (const Abbrev &a : kAbbrev) {
        const std::string_view from = shorten ? a.full : a.shorter, to = shorten ? a.shorter : a.full;
        if (a.prefix) {
            if (name.compare(0, from.size(), from) == 0) name.replace(0, from.size(), to);
            continue;
        }
        for (size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
            name.replace(at, from.size(), to);
    }
    return name;
}
} // namespace sd_gguf_detail

// The name a tensor is stored under in a GGUF checkpoint.
inline std::string sd_gguf_name(const std::string &full) { return sd_gguf_detail::swap(full, true); }
// The full name of a tensor read from a GGUF checkpoint.
inline std::string sd_full_name(const std::string &stored) { return sd_gguf_detail::swap(stored, false); }
