// The A1111-shaped image routes under "/sdapi/v1/": models, options,
// samplers, txt2img and img2img. (The ComfyUI-shaped ones: comfyui_endpoints.h.)
#pragma once

#include "common/json.h"
#include "server/handler.h"

// Serves one admitted image request, "/sdapi/v1/txt2img" or
// "/sdapi/v1/img2img" (the busy lock is held and the body parsed into `request`).
void serve_image(ObxServerRequestHandler &h, const json &request);

// The information routes.
void serve_sd_models(ObxServerRequestHandler &h);
void serve_sd_options(ObxServerRequestHandler &h);
void serve_sd_samplers(ObxServerRequestHandler &h);
void serve_sd_empty_list(ObxServerRequestHandler &h); // latent upscale modes and upscalers: none
