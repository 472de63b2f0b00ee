// The embeddings routes: the native and OpenAI "/api/extra/embeddings" and
// "/v1/embeddings", and Ollama's "/api/embed" and "/api/embeddings".
#pragma once

#include "common/json.h"
#include "server/handler.h"

// Serves one admitted embeddings request (the busy lock is held, the
// password checked and the body parsed into `request`).
void serve_embeddings(ObxServerRequestHandler &h, const json &request);
