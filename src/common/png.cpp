/*
 * Builds PNG files in memory. encode_png lays out the rows, deflates them and joins the signature
 * with the IHDR, IDAT and IEND chunks, in that order. Each chunk is framed by png_chunk, which
 * other code can also use.
 */
#include "common/png.h"

#include <cstdint>

#include <zlib.h>

namespace {

uint32_t crc32_of(const std::string &data) {
    return (uint32_t)crc32(0L, (const Bytef *)data.data(), (uInt)data.size());
}

void put32(std::string &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += (char)((v >> s) & 0xff);
}

void chunk(std::string &png, const char *type, const std::string &data) { png += png_chunk(type, data); }

} // namespace

std::string png_chunk(const char *type, const std::string &data) {
    std::string out;
    put32(out, (uint32_t)data.size());
    std::string body = std::string(type) + data;
    out += body;
    // The CRC covers the type and the data but not the length before them.
    put32(out, crc32_of(body));
    return out;
}

std::string encode_png(int w, int h, const std::string &rgba) {
    // Each row behind filter byte 0 (none), then the whole deflated at once.
    std::string raw;
    raw.reserve((size_t)h * (1 + (size_t)w * 4));
    for (int y = 0; y < h; y++) {
        raw += '\0';
        raw.append(rgba, (size_t)y * w * 4, (size_t)w * 4);
    }
    // compressBound gives the largest size the result can have; compress2 then sets zlen to the
    // real one, and the buffer is cut to it.
    uLongf zlen = compressBound(raw.size());
    std::string z(zlen, '\0');
    if (compress2((Bytef *)z.data(), &zlen, (const Bytef *)raw.data(), raw.size(), 6) != Z_OK) return {};
    z.resize(zlen);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, (uint32_t)w);
    put32(ihdr, (uint32_t)h);
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // string conversion would stop.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}
