// Text chunks of PNG files: writing one right after the header, and reading
// every one (tEXt, zTXt, iTXt) of bytes that may be anything.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The PNG with the chunk keyword = text after its header chunk: tEXt when the
// text is ASCII, else iTXt (UTF-8). The bytes unchanged when they are not a
// PNG or the keyword is not 1 to 79 printable ASCII characters.
std::string png_add_text(const std::string &png, const std::string &keyword, const std::string &text);

// The most text one compressed chunk may inflate to; larger ones are skipped.
inline constexpr size_t kPngTextMax = 1 << 20;

// The text chunks of a PNG in file order, as (keyword, text) in UTF-8: Latin-1
// converted, compressed text inflated, invalid bytes dropped. A chunk that is
// malformed is skipped; the reading ends at the end of the image, at a chunk
// that runs past the end of the bytes, or at one whose CRC is wrong. Empty
// when the bytes are not a PNG.
std::vector<std::pair<std::string, std::string>> png_text_chunks(std::string_view png);
