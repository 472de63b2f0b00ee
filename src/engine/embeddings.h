// The embeddings engine: loading its model through the engine library.
#pragma once

#include <string>

// Loads the embeddings model; true when the library loaded it.
bool load_embeddings_model(const std::string &model);
