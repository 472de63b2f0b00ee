// The image generation engine: loading its model through the engine library.
#pragma once

#include <string>

// Loads the image model (with its optional VAE, LoRA and text encoders); true
// when the library loaded it.
bool load_image_model(const std::string &model, const std::string &vae, const std::string &lora,
                      const std::string &t5xxl, const std::string &clipl, const std::string &clipg);
