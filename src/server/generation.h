// Generation requests: the text flow from the translated request to the
// answer in the caller's dialect.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "server/handler.h"
#include "translate/dialects.h"

// Outcome of one text request: the native request and the dialect answer
// (absent when an error ended the generation).
struct TextOutcome {
    json genparams;
    std::optional<json> response;
    std::string error; // the engine's reason when the generation failed
};

// Translates, generates (streaming when asked) and shapes the answer.
// Throws when the translation fails.
TextOutcome handle_request(ObxServerRequestHandler &h, const json &raw_genparams, Dialect dialect, bool stream_flag);

// The dialect answer for a finished generation (the generate() result).
json shape_text_response(Dialect dialect, const json &genparams, const json &result, const json &logprobs);

// The generation group (every POST that no other route takes): admission,
// then the job.
void serve_generation(ObxServerRequestHandler &h);
