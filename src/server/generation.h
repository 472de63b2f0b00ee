// Generation requests: admission through the busy lock and its queue, the
// text flow from the translated request to the answer in the caller's dialect,
// and the controls that act on the current generation.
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
};

// Translates, generates (streaming when asked) and shapes the answer.
// Throws when the translation fails.
TextOutcome handle_request(ObxServerRequestHandler &h, const json &raw_genparams, Dialect dialect, bool stream_flag);

// The dialect answer for a finished generation (the generate() result).
json shape_text_response(Dialect dialect, const json &genparams, const json &result, const json &logprobs);

// Queue places for a multiuser value and whether media models are configured
// (the first is the effective multiuser value, the second the queue limit).
std::pair<int, int> queue_limits(int multiuser, bool media_configured);
