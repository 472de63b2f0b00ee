// Controls of the current generation: "/api/extra/abort",
// "/api/extra/generate/check" and "/api/extra/last_logprobs".
#pragma once

#include "server/handler.h"

void serve_abort(ObxServerRequestHandler &h);
void serve_check(ObxServerRequestHandler &h);
void serve_last_logprobs(ObxServerRequestHandler &h);
