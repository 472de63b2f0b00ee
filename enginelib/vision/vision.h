// The vision projector (llama.cpp's mtmd) beside the text model: loading it,
// and turning a request's base64 images into the context pieces that sit
// between the memory and the prompt. Image embeddings stand in the token
// cache as placeholder ids (negative, one value per image), so that
// fast-forward keeps an image only when the same image comes again.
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

// Whether a token-cache id stands for image embeddings.
inline bool is_image_placeholder(llama_token t) { return t < 0; }

// A request's images as context pieces: text tokens the projector adds around
// images, and image spans of placeholder ids, in request order.
struct VisionPrompt {
    std::vector<llama_token> tokens; // placeholders at image positions
    struct Span {
        size_t start, length; // within `tokens`
        std::shared_ptr<mtmd_input_chunk> chunk; // the mtmd chunk to evaluate
    };
    std::vector<Span> images;
};

// Decodes and tokenises the base64 images (a "data:" prefix up to the first
// comma is skipped). False with the reason in `error` for text that is not
// base64 or bytes that are not a readable image.
bool vision_prompt(const std::vector<std::string> &images_b64, VisionPrompt &out, std::string &error);

// Evaluates one image span at context position `pos` (logits after it when
// `logits_last`); `next` is where the following token goes: `pos` plus the
// span's length, or less for an M-RoPE projector. Returns 0 on success.
int eval_image(const VisionPrompt::Span &span, llama_pos pos, bool logits_last, llama_pos &next);
