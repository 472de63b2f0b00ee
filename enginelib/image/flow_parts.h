// Loading the parts of an SD 3.x or Flux model before its VAE: CLIP-L (and
// SD 3.x's CLIP-G) and T5-XXL, each from the checkpoint or the file its
// setting names, the CLIP tokenizer, and the diffusion transformer, checked
// to fit together.
#pragma once

#include <string>
#include <vector>

#include "image/image_gen.h"

// m.checkpoint, m.version (sd3 or flux) and m.backend are set; merges is the
// CLIP merges table. False with err naming the file and what is missing.
bool load_flow_parts(const sd_load_model_inputs &in, ImageModel &m, const std::vector<std::string> &merges,
                     const WeightOptions &opts, std::string &err);
