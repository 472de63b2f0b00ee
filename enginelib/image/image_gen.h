// The image engine: the loaded diffusion checkpoint and the calls behind
// sd_load_model and sd_generate.
#pragma once

#include <memory>
#include <string>

#include "engine/records.h"
#include "image/clip_merges.h"
#include "image/clip_tokenizer.h"
#include "image/encoder_files.h"
#include "image/flux_dit.h"
#include "image/mmdit.h"
#include "image/schedule.h"
#include "image/sd_checkpoint.h"
#include "image/taesd.h"
#include "image/text_encoder.h"
#include "image/unet.h"
#include "image/vae.h"

struct ImageModel {
    std::unique_ptr<Checkpoint> checkpoint;
    SdVersion version = SdVersion::unknown;
    ClipTokenizer tokenizer;
    ggml_backend_t backend = nullptr;
    std::unique_ptr<ClipTextModel> text;  // CLIP ViT-L or OpenCLIP (SD 3.x, Flux: CLIP-L)
    std::unique_ptr<ClipTextModel> text2; // SDXL's second encoder, OpenCLIP bigG (SD 3.x: CLIP-G)
    std::unique_ptr<Unet> unet;           // SD 1.x, 2.x, SDXL
    std::unique_ptr<Mmdit> mmdit;         // SD 3.x
    std::unique_ptr<FluxDit> flux;        // Flux
    std::unique_ptr<T5Encoder> t5;        // SD 3.x, Flux
    std::unique_ptr<T5Tokenizer> t5_tokenizer;
    EncoderFile clip_l_file, clip_g_file, t5_file; // the encoders' own files, when set
    std::unique_ptr<Vae> vae;
    std::unique_ptr<Taesd> taesd; // the approximate decoder, when asked for
    NoiseSchedule schedule;
    Prediction prediction = Prediction::eps;
    bool tiled = true; // decode and encode large images in tiles
    // SD 3.x or Flux: a flow-matching transformer instead of the UNet.
    bool flow() const { return mmdit || flux; }
    ~ImageModel();
};

// Loads the checkpoint of `in`: the file, its version, the merges table and
// the tokenizer, the text encoder, the UNet, the VAE (or a separate VAE file)
// and, when asked for, the approximate decoder. SD 3.x and Flux instead:
// CLIP-L (and SD 3.x's CLIP-G) and T5-XXL from the checkpoint or their
// files, the transformer, the 16-channel VAE. False with err naming what is
// missing or broken; no_merges tells a missing merges table from other faults.
bool load_image_parts(const sd_load_model_inputs &in, ImageModel &m, std::string &err, bool &no_merges);

// Behind the exported calls.
bool image_load(const sd_load_model_inputs &in);
// Whether the last image_load failed for want of a CLIP merges table.
bool image_merges_missing();
// An abort ends a request after its prompt encoding or its running sampling
// step: status 0, and image_last_error() says "stopped on request".
sd_generation_outputs image_generate(const sd_generation_inputs &in);
// The memory a request would take beyond what the loaded model holds: the
// largest compute buffer of its stages (the UNet's evaluation, guided or
// not; the decoder, per tile when tiling; the encoder of an init image), as
// the graph allocator lays them out, plus its pictures on the host. 0 for a
// size the engine refuses anyway; -1 without a model.
int64_t image_memory_estimate(const sd_generation_inputs &in);
// Images made since the library was loaded.
int32_t image_count();
// The sampling step the running image has finished, with its step count in
// *steps; -1 and 0 steps when no image is being made. Any thread.
int32_t image_progress(int32_t *steps);
// Seconds per denoising step of the last image made: the sampling loop's
// time over its steps, without the prompt encoding and the decoding.
float image_step_seconds();
// The last load or generation error, empty after a success.
const char *image_last_error();
