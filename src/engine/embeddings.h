// The embeddings engine: loading its model through the engine library, and
// turning an embeddings request into one library call per input.
#pragma once

#include <string>

#include "common/json.h"

// Loads the embeddings model; true when the library loaded it.
bool load_embeddings_model(const std::string &model);

// Runs an embeddings request ({"input": text or array of texts, "truncate":
// boolean, default true}). Returns {"count": tokens of all inputs, "data":
// one vector per input in input order}. An input the engine refuses gets an
// empty vector and 0 tokens; the others are unaffected. The caller holds
// the busy lock.
json embeddings_generate(const json &genparams);
