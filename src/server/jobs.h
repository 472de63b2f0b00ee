// The generation group (every POST that no other route takes): admission
// through the engines' gate (a text place, or the engines alone for a media
// job), the request body, and the job: the text flow in a
// dialect or a media engine's endpoint.
#pragma once

#include "server/handler.h"

void serve_generation(ObxServerRequestHandler &h);
