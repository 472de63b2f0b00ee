// Request translation: a decoded request body of any text dialect becomes a
// native generation request (the fields read by generate), in place.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"

// Dialect codes (api_format), as the router marks them.
enum : int {
    api_none = 0,
    api_legacy = 1,       // "/request"
    api_native = 2,       // "/api/v1/generate" and friends
    api_oai_text = 3,     // "/v1/completions"
    api_oai_chat = 4,     // "/v1/chat/completions"
    api_interrogate = 5,  // A1111 image captioning
    api_ollama_gen = 6,   // "/api/generate"
    api_ollama_chat = 7,  // "/api/chat"
};

// A request the translation cannot turn into a generation.
//  - answer == true: the frame answers `status` with
//    {"detail": {"msg": what(), "type": type}}.
//  - answer == false: a value that does not convert (penalties, lengths, a
//    message without "role", a part without "type"); the frame abandons the
//    request like any other failure that escapes an endpoint. status/type are
//    still filled (400, "bad_input") for a frame that prefers to answer.
struct TranslateError : std::runtime_error {
    int status;
    std::string type;
    bool answer;
    TranslateError(const std::string &msg, bool answer_, int status_ = 400, std::string type_ = "bad_input")
        : std::runtime_error(msg), status(status_), type(std::move(type_)), answer(answer_) {}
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
    // One console line.
    std::function<void(const std::string &line)> print;
};

// The environment of this process: chatcompl_adapter, the settings record,
// generate and detokenize_ids from the engine bridge, standard output.
TranslateEnv process_translate_env();

// Translates genparams in place by its dialect and returns the same object.
// Throws TranslateError; an exception from the tool poll's generation passes through.
json &transform_genparams(json &genparams, int api_format);
json &transform_genparams(json &genparams, int api_format, const TranslateEnv &env);
