// The tiny SD-shaped checkpoints of obx-tinymodel --sd, --sd2 and --sdxl.
#pragma once

// Writes the checkpoint to `out` (GGUF when the name ends in ".gguf", with
// the CLIP merges table inside; else safetensors, without one) and, when
// merges_out is set, the merges table as a text file there. version 1 is
// SD 1.x (CLIP ViT-L layout), 2 is SD 2.x (OpenCLIP layout, linear
// transformer projections), 3 is SDXL (two text encoders, size
// conditioning). full: the real sizes (SD 1.x about 1 B parameters, SDXL
// about 3.5 B) instead of the tiny ones. 0 on success.
int write_tiny_sd(const char *out, const char *merges_out, int version, bool full);
// A small LoRA in kohya naming for the SD 1.x and 2.x fixtures (--sd-lora)
// or for the SDXL one (xl, --sdxl-lora), and a TAESD decoder with random
// weights (--taesd), as safetensors. 0 on success.
int write_tiny_sd_lora(const char *out, bool xl);
int write_tiny_taesd(const char *out);
