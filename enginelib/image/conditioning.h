// The text conditioning the UNet takes: every 77-token window of a prompt
// through the text encoder (SDXL: both encoders, side by side), emphasis
// weights applied, windows joined; for SDXL also the pooled text vector.
#pragma once

#include <string>
#include <vector>

#include "image/clip_tokenizer.h"
#include "image/sd_checkpoint.h"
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
// vector of the first window (clip_g.config().proj floats).
bool encode_prompt_sdxl(ClipTextModel &clip_l, ClipTextModel &clip_g, const ClipTokenizer &tok,
                        const std::string &prompt, int clip_skip, std::vector<float> &context, int &n_windows,
                        std::vector<float> &pooled, std::string &err);
