// The tiny SD 3.x and Flux checkpoints of obx-tinymodel --sd3 and --flux.
#pragma once

// Their text conditioning's width per token (the tiny T5's width, which
// SD3's CLIP-L and CLIP-G states, 128 + 192, are padded to) and their
// pooled vectors' width (SD3: CLIP-L's 128 then CLIP-G's 192; Flux:
// CLIP-L's 128).
constexpr int kTinySd3Context = 384, kTinySd3Pooled = 320;
constexpr int kTinyFluxContext = 384, kTinyFluxPooled = 128;

// Writes the checkpoint to `out`: GGUF (matrices as q8_0) when the name ends
// in ".gguf", else safetensors. SD3's MMDiT under model.diffusion_model.;
// Flux's DiT under its bare names. 0 on success.
int write_tiny_sd3(const char *out);
int write_tiny_flux(const char *out);
