// The multimodal projector (llama.cpp's mtmd) beside the text model: loading
// it, and turning a request's base64 media (images, and audio for a projector
// with an audio encoder) into the context pieces that sit between the memory
// and the prompt. Image and audio embeddings stand in the token cache as
// placeholder ids (negative, one value per picture or sound file), so that
// fast-forward keeps them only when the same file comes again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "llama.h"

struct mtmd_input_chunk;

// Loads the projector for the loaded text model; `max_side` caps the longest
// image side it sees. False, with the reason printed, when it cannot load or
// does not fit the model.
bool load_projector(const char *path, int max_side, int threads);
void free_projector();
bool projector_loaded();
// What the loaded projector takes: OBX_MEDIA_IMAGES and OBX_MEDIA_AUDIO bits
// (engine/records.h), 0 without one.
int projector_media();

// Whether a token-cache id stands for image embeddings.
inline bool is_image_placeholder(llama_token t) { return t < 0; }

// A request's media as context pieces: text tokens the projector adds around
// them, and spans of placeholder ids for the image and audio chunks, in
// request order.
struct VisionPrompt {
    std::vector<llama_token> tokens; // placeholders at image and audio positions
    struct Span {
        size_t start, length; // within `tokens`
        std::shared_ptr<mtmd_input_chunk> chunk; // the mtmd chunk to evaluate
    };
    std::vector<Span> images; // image and audio chunks alike
};

// Decodes and tokenises the base64 media (a "data:" prefix up to the first
// comma is skipped). Each entry is a picture or a sound file, whichever its
// bytes are; one the projector does not take is left out with a note. An
// entry that begins "data:audio" is named "audio N" in messages, the others
// "image N". False with the reason in `error` for text that is not base64 or
// bytes that are neither a readable picture nor readable audio.
bool vision_prompt(const std::vector<std::string> &media_b64, VisionPrompt &out, std::string &error);

// Evaluates one image or audio span at position `pos` of sequence `seq` (logits after it when
// `logits_last`); `next` is where the following token goes: `pos` plus the
// span's length, or less for an M-RoPE projector. Returns 0 on success.
int eval_image(const VisionPrompt::Span &span, llama_seq_id seq, llama_pos pos, bool logits_last, llama_pos &next);
