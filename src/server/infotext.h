// A1111's infotext: the text an image carries of how it was made (in its PNG
// and in a request's answer), written for one image of a request and read back.
#pragma once

#include <string>

#include "common/json.h"
#include "engine/image.h"

// The infotext of one image of request r: the prompt, "Negative prompt: ..."
// when there is one, then the settings on one line, "Steps: 20, Sampler: Euler
// a, CFG scale: 5.0, Seed: 7, Size: 512x512, Model: name", with "Denoising
// strength" for image-to-image and "Clip skip" when one is set. A value
// holding a separator is written as JSON text.
std::string make_infotext(const ImageRequest &r, int seed, const std::string &sampler, const std::string &model);

// An infotext read back: {"Prompt", "Negative prompt", then each setting of
// the last line, values as text}. A text without a settings line is all prompt.
json parse_infotext(const std::string &text);
