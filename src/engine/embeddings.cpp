// The embeddings engine. Not part of this build yet: the load says so.
#include "engine/embeddings.h"

#include "common/console.h"

bool load_embeddings_model(const std::string &) {
    utfprint("Embeddings is not available in this build.");
    return false;
}
