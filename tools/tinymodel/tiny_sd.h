// The tiny SD 1.x-shaped checkpoint of obx-tinymodel --sd.
#pragma once

// Writes the checkpoint to `out` (GGUF when the name ends in ".gguf", with
// the CLIP merges table inside; else safetensors, without one) and, when
// merges_out is set, the merges table as a text file there. 0 on success.
int write_tiny_sd(const char *out, const char *merges_out);
