// The embeddings routes: which shape the caller speaks, the engine call and
// the answer in that shape.
#include "server/embeddings_endpoints.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "common/base64.h"
#include "common/console.h"
#include "common/values.h"
#include "engine/embeddings.h"

namespace {

enum class Shape { openai, ollama_embed, ollama_legacy };

Shape shape_of(const std::string &path) {
    if (path.ends_with("/api/embed")) return Shape::ollama_embed;
    if (path.ends_with("/api/embeddings")) return Shape::ollama_legacy;
    return Shape::openai;
}

// A vector as OpenAI's "base64" encoding has it: the float32 values, little-endian.
std::string float32_base64(const json &vec) {
    std::string bytes;
    for (const auto &x : vec) {
        const float f = x.is_number() ? x.get<float>() : 0.0f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        for (int i = 0; i < 4; i++) bytes += (char)((u >> (8 * i)) & 0xff);
    }
    return base64_encode(bytes);
}

json answer(Shape shape, const json &result, bool base64) {
    const json &vectors = result["data"];
    const long long count = result.value("count", 0LL);
    switch (shape) {
    case Shape::ollama_embed:
        return {{"model", friendlyembeddingsmodelname},
                {"embeddings", vectors},
                {"total_duration", 1},
                {"load_duration", 1},
                {"prompt_eval_count", count}};
    case Shape::ollama_legacy:
        return {{"embedding", vectors.empty() ? json::array() : vectors[0]}};
    default: {
        json data = json::array();
        for (size_t i = 0; i < vectors.size(); i++)
            data.push_back({{"object", "embedding"},
                            {"index", (long long)i},
                            {"embedding", base64 ? json(float32_base64(vectors[i])) : vectors[i]}});
        return {{"object", "list"},
                {"data", data},
                {"model", friendlyembeddingsmodelname},
                {"usage", {{"prompt_tokens", count}, {"total_tokens", count}}}};
    }
    }
}

// OpenAI's rule for "input": a text or a list (of texts, or of token ids).
bool openai_input_usable(const json &request) {
    const json *input = request_value(request, "input");
    return input && (input->is_string() || input->is_array());
}

} // namespace

void serve_embeddings(ObxServerRequestHandler &h, const json &request) {
    if (embeddingsmodelpath.empty()) {
        h.send_route_error(503, "No embeddings model loaded; start the server with --embeddingsmodel to use this route.",
                           "service_unavailable");
        return;
    }
    // OpenAI's clients are told what is wrong with their input; the other
    // routes embed what they can of it.
    if (h.error_shape == ErrorShape::openai && !openai_input_usable(request)) {
        h.send_error(ErrorShape::openai, 400, "\"input\" must be a text or a list of texts.", "bad_input", "input");
        return;
    }
    const Shape shape = shape_of(h.path);
    try {
        json genparams = request;
        // Ollama's older route names its single input "prompt".
        if (shape == Shape::ollama_legacy && !genparams.contains("input") && genparams.contains("prompt"))
            genparams["input"] = genparams["prompt"];
        // OpenAI's clients may ask for the vectors as base64 (their own default).
        const bool base64 = request.is_object() && request.value("encoding_format", json()) == "base64";
        h.send_json(200, answer(shape, embeddings_generate(genparams), base64));
    } catch (const std::exception &e) {
        utfprint(e.what(), 1);
        utfprint("Create Embeddings: The response could not be sent, maybe connection was terminated?", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
