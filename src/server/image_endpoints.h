// The A1111-shaped image routes under "/sdapi/v1/": models, options,
// samplers, schedulers, VAE and LoRA lists, txt2img and img2img, progress,
// interrupt and skip, PNG info. (The ComfyUI-shaped ones: comfyui_endpoints.h.)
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
void serve_sd_vae(ObxServerRequestHandler &h);        // the VAE file loaded with the model, if any
void serve_sd_loras(ObxServerRequestHandler &h);      // the LoRA merged into the model, if any
void serve_sd_schedulers(ObxServerRequestHandler &h); // the one noise schedule the engine has
// The running image request (answered without the busy lock): its share done,
// the seconds it still needs at that pace, which image and step it is at.
void serve_sd_progress(ObxServerRequestHandler &h);

// The immediate POST routes. Interrupt stops the running image and the rest
// of its request, skip only the running image; both answer {}.
void serve_sd_interrupt(ObxServerRequestHandler &h);
void serve_sd_skip(ObxServerRequestHandler &h);
// Settings an A1111 client sends before it generates: the loaded model's name
// as "sd_model_checkpoint" is accepted (another name is refused, 400), every
// other key ignored; answers null.
void serve_sd_set_options(ObxServerRequestHandler &h);
// The text chunks of a base64 PNG ("image"): "info" the A1111 "parameters"
// text, "items" the others, "parameters" the infotext read back.
void serve_sd_png_info(ObxServerRequestHandler &h);
