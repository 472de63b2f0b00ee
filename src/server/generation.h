// Generation requests: the text flow from the translated request to the
// answer in the caller's dialect.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "server/handler.h"
#include "server/streaming.h"
#include "translate/dialects.h"

// Durations of one text request in nanoseconds, as Ollama clients read them:
// the whole request, the part before the engine began (the model is loaded
// already; this is translation and set-up), prompt processing and generation.
struct GenerationTimes {
    long long total = 0, load = 0, prompt_eval = 0, eval = 0;
};

// Outcome of one text request: the native request and the dialect answer
// (absent when an error ended the generation).
struct TextOutcome {
    json genparams;
    std::optional<json> response;
    std::string error;     // the engine's reason when the generation failed
    StreamEnd stream_end;  // how a streamed answer ended
};

// Translates, generates (streaming when asked) in the generation slot the
// request holds, and shapes the answer. Throws when the translation fails.
TextOutcome handle_request(ObxServerRequestHandler &h, const json &raw_genparams, Dialect dialect, bool stream_flag,
                           int slot = 0);

// The dialect answer for a finished generation (the generate() result).
json shape_text_response(Dialect dialect, const json &genparams, const json &result, const json &logprobs,
                         const GenerationTimes &times = {});

// Serves one admitted text request of a generation route (its text place,
// generation slot `slot`, is held, the password checked and the body parsed
// into `request`).
struct GenerationRoute;
void serve_text(ObxServerRequestHandler &h, const json &request, const GenerationRoute &g, int slot = 0);
