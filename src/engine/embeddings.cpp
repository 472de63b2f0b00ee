// The embeddings engine's records: the load from the settings record and the
// per-input generate call.
#include "engine/embeddings.h"

#include <stdexcept>

#include "common/console.h"
#include "common/utf8.h"
#include "common/values.h"
#include "engine/library.h"
#include "engine/model_files.h"
#include "settings/settings.h"

std::string embeddingsmodelpath;
std::string friendlyembeddingsmodelname = "inactive";

// The record borrows the characters of model, so the string must stay alive and unchanged during
// the load call. set_backend_props receives the record with these fields already filled in, and
// its result replaces it.
bool load_embeddings_model(const std::string &model) {
    embeddings_load_model_inputs in{};
    in.threads = args.threads;
    in.model_filename = model.c_str();
    in.gpulayers = 0;
    in.flash_attention = false;
    in = set_backend_props(in);
    return handle->embeddings_load_model(in);
}

// Expects args to be filled in. When the model file is reported missing, the setting is cleared
// and the displayed name stays "inactive", so no load is tried.
void start_embeddings_engine() {
    if (!model_file_present(args.embeddingsmodel, args.ignoremissing, "", "Cannot find embeddings model files: " + args.embeddingsmodel)) {
        args.embeddingsmodel = "";
        return;
    }
    std::string path = absolute_path(args.embeddingsmodel);
    embeddingsmodelpath = path;
    bool ok = load_embeddings_model(path);
    report_model_load("Embeddings Model", ok);
    friendlyembeddingsmodelname = model_display_name(path);
    if (!ok) exit_with_error(3, "Could not load Embeddings model!");
}

// One input through the library: its vector and token count.
static std::pair<json, long long> embed_one(const std::string &text, bool truncate) {
    embeddings_generation_inputs in{};
    in.prompt = text.c_str();
    in.truncate = truncate;
    const embeddings_generation_outputs out = handle->embeddings_generate(in);
    // The same field carries the vector as JSON on success and the error message otherwise, so the
    // status decides how it is read. Invalid bytes are dropped first, as both uses need
    // well-formed text.
    const std::string data = utf8_drop_invalid(out.data ? out.data : "");
    if (out.status != 1) throw std::runtime_error(data.empty() ? "the embeddings engine failed" : data);
    json vec = json::array();
    // With status 1 and no data, the vector stays an empty array and is not an error.
    if (!data.empty() && (!json_try_parse(data, vec) || !vec.is_array()))
        throw std::runtime_error("the embeddings engine answered no vector");
    return {vec, out.count};
}

json embeddings_generate(const json &genparams) {
    std::vector<std::string> inputs;
    const json *input = request_value(genparams, "input");
    if (input && input->is_array()) {
        // Each element is an input of its own, and one that is not a text is embedded as its JSON:
        // ["a", 5] gives the inputs "a" and "5".
        for (const auto &el : *input) inputs.push_back(text_or_json(el));
    } else if (input && is_truthy(*input)) {
        inputs.push_back(text_or_json(*input));
    }
    const json *t = request_value(genparams, "truncate");
    const bool truncate = t ? is_truthy(*t) : true;

    long long count = 0;
    json vectors = json::array();
    // Inputs are handled in order and each adds exactly one entry, so data[i] belongs to input i.
    // A failed input adds an empty vector and no tokens, and the rest still run.
    for (const auto &text : inputs) {
        try {
            auto [vec, n] = embed_one(text, truncate);
            vectors.push_back(std::move(vec));
            count += n;
        } catch (const std::exception &e) {
            utfprint(std::string("Error: ") + e.what());
            vectors.push_back(json::array());
        }
    }
    // Without inputs this is a count of 0 and an empty data array.
    return {{"count", count}, {"data", vectors}};
}
