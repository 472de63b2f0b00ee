// The tiny SD-shaped checkpoints of obx-tinymodel --sd, --sd2 and --sdxl,
// and the separate files of the newer families (--t5xxl, --clip-l, --clip-g,
// --vae16).
#pragma once

#include <string>

// Writes the checkpoint to `out` (GGUF when the name ends in ".gguf", with
// the CLIP merges table inside; else safetensors, without one) and, when
// merges_out is set, the merges table as a text file there. version 1 is
// SD 1.x (CLIP ViT-L layout), 2 is SD 2.x (OpenCLIP layout, linear
// transformer projections), 3 is SDXL (two text encoders, size
// conditioning; tiny only). full: SD 1.x's real sizes (about 1 B
// parameters) instead of the tiny ones. 0 on success.
int write_tiny_sd(const char *out, const char *merges_out, int version, bool full);
// A small LoRA in kohya naming for the SD 1.x and 2.x fixtures (--sd-lora)
// or for the SDXL one (xl, --sdxl-lora), and a TAESD decoder with random
// weights (--taesd), as safetensors. 0 on success.
int write_tiny_sd_lora(const char *out, bool xl);
int write_tiny_taesd(const char *out);
// A separate file of SD 3.x's and Flux's parts, as safetensors: kind
// "t5xxl" a T5 v1.1 encoder in the Hugging Face names with spiece.model
// (its SentencePiece tokenizer) written beside it, or, for a name ending in
// ".gguf", in llama.cpp's names with the vocabulary inside; "clip-l" and
// "clip-g" a CLIP text encoder file (text_model.*, text_projection.weight;
// the --sd merges table's vocabulary); "vae16" a VAE of 16 latent channels
// without quant convs and without a prefix (Flux's ae.safetensors). 0 on
// success.
int write_tiny_text_encoder(const char *out, const std::string &kind);
