// PNG encoding of 8-bit RGBA images, deflated with zlib: for icons and
// generated pictures.
#pragma once

#include <string>

// A PNG of w x h pixels from rgba (w * h * 4 bytes, rows top to bottom).
std::string encode_png(int w, int h, const std::string &rgba);
