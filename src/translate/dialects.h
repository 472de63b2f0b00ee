// Request translation: a decoded request body of any text dialect becomes a
// native generation request (the fields read by generate), in place.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

// The request dialects of the text path, as the router marks them.
enum class Dialect {
    none,        // not a text request
    legacy,      // "/request"
    native,      // "/api/v1/generate" and friends
    oai_text,    // "/v1/completions"
    oai_chat,    // "/v1/chat/completions"
    interrogate, // A1111 image captioning
    ollama_gen,  // "/api/generate"
    ollama_chat, // "/api/chat"
};

// The shape of one streamed piece, and of the blocking answer.
enum class EventShape { native, oai_text, oai_chat, ollama_gen, ollama_chat };
enum class AnswerShape { native, legacy, oai_text, oai_chat, caption, ollama_gen, ollama_chat };

// How a stream is framed on the wire.
enum class StreamFraming {
    events, // server-sent events ("text/event-stream")
    lines,  // one JSON object per line ("application/x-ndjson"); the last line
            // is the blocking answer, sent once the generation has ended
};

// The error body a dialect's clients understand.
enum class ErrorShape {
    detail, // {"detail": {"msg", "type"}}
    openai, // {"error": {"message", "type", "param", "code"}}
    ollama, // {"error": message}
};

// What differs between the dialects once a request is translated.
struct DialectTraits {
    bool may_stream;       // may answer with a stream at all
    bool stream_from_body; // "stream": true in the body asks for a stream
    EventShape events;     // shape of each streamed piece
    StreamFraming framing; // how the pieces are framed
    bool done_marker;      // a closing "[DONE]" event ends the stream
    bool tool_calls;       // an answer holding tool calls is sent as events
    bool needs_vision;     // refused with 503 while no vision model is loaded
    AnswerShape answer;    // shape of the blocking answer
    ErrorShape errors;     // shape of a refusal
};
const DialectTraits &dialect_traits(Dialect d);

// A request the translation cannot turn into a generation. The frame answers
// every one with `status` in the dialect's error shape.
//  - answer == true: a request this server refuses on purpose (a prompt list,
//    an adapter that is not an object).
//  - answer == false: a value that does not convert (penalties, lengths, a
//    message without "role", a part without "type").
// `param` names the offending request member when one is known.
struct TranslateError : std::runtime_error {
    int status;
    std::string type;
    bool answer;
    std::string param;
    TranslateError(const std::string &msg, bool answer_, int status_ = 400, std::string type_ = "bad_input",
                   std::string param_ = "")
        : std::runtime_error(msg), status(status_), type(std::move(type_)), answer(answer_),
          param(std::move(param_)) {}
};

// Everything the translation reads besides the request itself.
struct TranslateEnv {
    json adapter;            // the chat adapter in force (an object, or null)
    int defaultgenamt = 512; // default generation length
    bool quiet = false;      // hides the tool-poll line
    // One complete generation, used for the tool-relevance poll.
    std::function<json(const json &genparams)> poll;
    // Token ids back to text (Ollama "context"); may throw.
    std::function<std::string(const std::vector<int> &ids)> detokenize;
    // Context size in force, and the token count of a prompt (null: unknown,
    // counted as 0); they size an Ollama generation that runs until it stops.
    int max_context = 4096;
    std::function<int(const std::string &text)> count_tokens;
    // One console line.
    std::function<void(const std::string &line)> print;
};

// The environment of this process: chatcompl_adapter, the settings record,
// generate and detokenize_ids from the engine bridge, standard output.
TranslateEnv process_translate_env();

// Translates genparams in place by its dialect and returns the same object.
// Throws TranslateError; an exception from the tool poll's generation passes through.
json &transform_genparams(json &genparams, Dialect dialect);
json &transform_genparams(json &genparams, Dialect dialect, const TranslateEnv &env);
