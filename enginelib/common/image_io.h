// Pictures in and out of the engine library: base64 images (PNG, JPEG and
// the other formats the pinned image reader knows, and WebP through libwebp)
// decoded to RGB with a bound on their size, bilinear resizing, and RGB out as
// base64 PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Largest decoded image taken: 48 megapixels (about 150 MB of RGB).
constexpr long long kMaxImagePixels = 48LL << 20;

struct RgbImage {
    int w = 0, h = 0;
    std::vector<uint8_t> px; // w * h * 3 bytes, rows top to bottom
};

// The bytes of a base64 image, with or without a "data:...," prefix; false
// with err when the text is not base64 or decodes to nothing.
bool image_bytes_from_base64(const std::string &text, std::string &bytes, std::string &err);
// Whether the bytes are a WebP file (a RIFF container of WEBP data).
bool is_webp(const std::string &bytes);
// Reads an image file's size from its header; false with err (a predicate:
// "is not ..." or "is too large ...") when it is no image the reader knows or
// holds more than kMaxImagePixels.
bool check_image(const std::string &bytes, int &w, int &h, std::string &err);
// Decodes an image file's bytes to RGB after check_image; false with err.
bool decode_image(const std::string &bytes, RgbImage &out, std::string &err);
// Bilinear resize of `in` to nw x nh.
RgbImage resize_rgb(const RgbImage &in, int nw, int nh);
// The base64 text of a PNG holding `img`.
std::string png_base64(const RgbImage &img);
