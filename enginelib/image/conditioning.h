// The text conditioning the diffusion models take: every 77-token window of
// a prompt through the text encoder (SDXL: both encoders, side by side),
// emphasis weights applied, windows joined; for SDXL also the pooled text
// vector. SD 3.x's (CLIP-L and CLIP-G beside each other, then T5-XXL's
// states) and Flux's (T5-XXL's states, CLIP-L's pooled vector) the same way.
#pragma once

#include <string>
#include <vector>

#include "image/clip_tokenizer.h"
#include "image/sd_checkpoint.h"
#include "image/t5_encoder.h"
#include "image/t5_tokenizer.h"
#include "image/text_encoder.h"

// The clip_skip a request means by -1 or 0: the last layer for SD 1.x, the
// one before for SD 2.x and SDXL (as those models were trained).
int default_clip_skip(SdVersion v);

// The padding token after the end token: the end token itself for CLIP
// ViT-L (SD 1.x), 0 for OpenCLIP (SD 2.x).
int32_t clip_pad_id(SdVersion v, const ClipTokenizer &tok);

// Scales each token's hidden state (rows of `width`) by its weight, then the
// whole window back to its unweighted mean, so emphasis shifts the balance
// between tokens without changing the overall magnitude.
void apply_emphasis(std::vector<float> &hidden, const std::vector<float> &weights, int width);

// The conditioning of a prompt: windows × 77 rows of the encoder's width.
bool encode_prompt(ClipTextModel &text, const ClipTokenizer &tok, SdVersion v, const std::string &prompt,
                   int clip_skip, std::vector<float> &out, int &n_windows, std::string &err);

// SDXL's conditioning of a prompt: windows × 77 rows of clip_l's width plus
// clip_g's, per token CLIP-L's hidden state first, then bigG's, each from the
// layer clip_skip names (<= 0: the default 2) without the final layer norm
// and with the emphasis weights applied per encoder. CLIP-L's windows are
// padded with the end token, bigG's with 0. `pooled` is bigG's pooled
// vector of the first window (clip_g.config().proj floats); pooled_l, when
// given, receives CLIP-L's (SD 3.x's CLIP-L has a projection).
bool encode_prompt_sdxl(ClipTextModel &clip_l, ClipTextModel &clip_g, const ClipTokenizer &tok,
                        const std::string &prompt, int clip_skip, std::vector<float> &context, int &n_windows,
                        std::vector<float> &pooled, std::string &err, std::vector<float> *pooled_l = nullptr);

// T5 tokens per sequence: SD 3.x's (one sequence per 77-token window), and
// the most Flux reads, schnell's and dev's.
constexpr int kSd3T5Tokens = 77, kFluxSchnellT5Tokens = 256, kFluxDevT5Tokens = 512;

// The text parts of SD 3.x and Flux.
struct FlowTextEncoders {
    ClipTextModel *clip_l = nullptr, *clip_g = nullptr; // clip_g: SD 3.x only
    const ClipTokenizer *clip_tok = nullptr;
    T5Encoder *t5 = nullptr;
    const T5Tokenizer *t5_tok = nullptr;
};

// SD 3.x's conditioning of a prompt, rows of T5's width: first each 77-token
// CLIP window, CLIP-L's hidden state then CLIP-G's per token (as for SDXL:
// the layer clip_skip names, <= 0 the penultimate, without the final norm;
// CLIP-L padded with the end token, CLIP-G with 0), zero-padded to T5's
// width; then each 77-token T5 sequence's final states. Emphasis weights
// apply per encoder. `tokens` is the row count; `pooled` is CLIP-L's
// projected pooled vector of the first window, then CLIP-G's.
bool encode_prompt_sd3(const FlowTextEncoders &enc, const std::string &prompt, int clip_skip,
                       std::vector<float> &context, int &tokens, std::vector<float> &pooled, std::string &err);

// Flux's conditioning of a prompt: one T5 sequence of t5_tokens (the prompt
// cut to t5_tokens - 1, the end token, padding), emphasis applied; `pooled`
// is CLIP-L's pooled vector of the first window without the projection.
bool encode_prompt_flux(const FlowTextEncoders &enc, const std::string &prompt, int t5_tokens,
                        std::vector<float> &context, int &tokens, std::vector<float> &pooled, std::string &err);
