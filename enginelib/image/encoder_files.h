// Where SD 3.x's and Flux's text encoders come from: the checkpoint itself
// (text_encoders.clip_l.*, text_encoders.clip_g.*, text_encoders.t5xxl.*)
// or the file a load setting names (sdclipl, sdclipg, sdt5xxl), the file
// first when both have one. Loads CLIP-L and CLIP-G into ClipTextModel and
// T5-XXL into T5Encoder with its tokenizer; a needed encoder found nowhere
// fails the load with a message naming the setting and what was looked for.
#pragma once

#include <memory>
#include <string>

#include "image/sd_checkpoint.h"
#include "image/sd_weights.h"
#include "image/t5_encoder.h"
#include "image/t5_tokenizer.h"
#include "image/text_encoder.h"

enum class TextEncoderKind { clip_l, clip_g, t5xxl };

// The load setting that names each encoder's file ("sdclipl", "sdclipg", "sdt5xxl").
const char *encoder_setting(TextEncoderKind kind);

// The file an encoder was read from, kept open beside the model.
struct EncoderFile {
    std::unique_ptr<Checkpoint> file; // null when the encoder came from the checkpoint
};

// CLIP-L or CLIP-G from `file` (the setting's value; empty: none given) or
// else from the checkpoint `ck`. False with err naming the setting and the
// file when neither has it, or when the file cannot be read.
bool load_clip_encoder(TextEncoderKind kind, const Checkpoint &ck, const std::string &file, ggml_backend_t backend,
                       ClipTextModel &model, EncoderFile &opened, std::string &err, const WeightOptions &opts = {});

// T5-XXL and its tokenizer (see t5_tokenizer.h: from the T5 file, or from a
// SentencePiece model beside it; beside the checkpoint when the checkpoint
// holds the weights), the same way.
bool load_t5_encoder(const Checkpoint &ck, const std::string &file, ggml_backend_t backend, T5Encoder &model,
                     T5Tokenizer &tokenizer, EncoderFile &opened, std::string &err, const WeightOptions &opts = {});
