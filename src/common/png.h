// PNG encoding of 8-bit RGBA images, deflated with zlib: for icons and
// generated pictures.
#pragma once

#include <string>

// A PNG of w x h pixels from rgba (w * h * 4 bytes, rows top to bottom).
std::string encode_png(int w, int h, const std::string &rgba);

// One chunk: its length, the four-letter type, the data and their CRC.
std::string png_chunk(const char *type, const std::string &data);
