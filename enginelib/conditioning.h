// The text conditioning the UNet takes: every 77-token window of a prompt
// through the text encoder, emphasis weights applied, windows joined.
#pragma once

#include <string>
#include <vector>

#include "clip_text.h"
#include "clip_tokenizer.h"
#include "sd_checkpoint.h"

// The clip_skip a request means by -1 or 0: the last layer for SD 1.x, the
// one before for SD 2.x (as that model was trained).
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
