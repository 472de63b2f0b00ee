// The image generation engine. Not part of this build yet: the load says so.
#include "engine/image.h"

#include "common/console.h"

bool load_image_model(const std::string &, const std::string &, const std::string &, const std::string &,
                      const std::string &, const std::string &) {
    utfprint("Image generation is not available in this build.");
    return false;
}
