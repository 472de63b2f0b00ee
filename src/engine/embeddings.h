// The embeddings engine: loading its model through the engine library, and
// turning an embeddings request into one library call per input.
#pragma once

#include <string>

#include "common/json.h"

// The loaded embeddings model: its path (empty until it loads) and display
// name ("inactive" until then). Written at start; read-only afterwards.
extern std::string embeddingsmodelpath;
extern std::string friendlyembeddingsmodelname;

// Loads the embeddings model; true when the library loaded it.
bool load_embeddings_model(const std::string &model);

// The start-up load from the embeddingsmodel setting: a missing model is
// skipped or ends the start, a failed load ends the start (exit 3).
void start_embeddings_engine();

// Runs an embeddings request ({"input": text or array of texts, "truncate":
// boolean, default true}). Returns {"count": tokens of all inputs, "data":
// one vector per input in input order}. An input the engine refuses gets an
// empty vector and 0 tokens; the others are unaffected. The caller holds
// the busy lock.
json embeddings_generate(const json &genparams);
